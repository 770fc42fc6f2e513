# Entry points: `make run` boots the firmware on the virtual board, `make test` runs the suite.
BUILD ?= build
JOBS ?= $(shell nproc)
# The Linux kernel's build (scripts/build-linux.sh, run by the build tool) takes its jobs from here.
export JOBS

.PHONY: setup configure build check-install sanitize run test clean

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENGINE_JOBS=$(JOBS)

# Everything: the board, its tools, the firmware, the tests and the Linux kernel they boot.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every file the build used comes from a package that scripts/setup.sh installs.
check-install: build
	./scripts/check-install.sh $(BUILD)

# Only what it runs: the board and the firmware.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target vboard firmware
	$(BUILD)/vboard/vboard --boot nor $(BUILD)/firmware/firmware.bin --until "the end" --lcd-png $(BUILD)/lcd.png
	@echo; echo "LCD picture written to $(BUILD)/lcd.png"

# The board, its tools and the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a second tree: a host memory error or undefined behaviour fails `make test`. The install
# check and the resident-size test (ASan keeps freed memory in quarantine) are not run there.
SANITIZE_BUILD ?= $(BUILD)/asan
sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVBOARD_SANITIZE=ON -DENGINE_JOBS=$(JOBS) \
	  -DLINUX_DIR=$(abspath $(BUILD))/linux
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '^(InstallCheck|ResidentSize)\.'

# The suite's summary is the last thing printed.
test: build check-install sanitize
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
