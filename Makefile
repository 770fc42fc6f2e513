# Entry points: `make run` boots the firmware on the virtual board, `make test` runs the suite.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build check-install sanitize run test clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Every file the build used comes from a package that scripts/setup.sh installs.
check-install: build
	./scripts/check-install.sh $(BUILD)

run: build
	$(BUILD)/vboard/vboard --boot nor $(BUILD)/firmware/firmware.bin --until "the end" --lcd-png $(BUILD)/lcd.png
	@echo; echo "LCD picture written to $(BUILD)/lcd.png"

# The board, its tools and the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a second tree: a host memory error or undefined behaviour fails `make test`. The install
# check and the resident-size test (ASan keeps freed memory in quarantine) are not run there.
SANITIZE_BUILD ?= $(BUILD)/asan
sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVBOARD_SANITIZE=ON \
	  -DLINUX_DIR=$(abspath $(BUILD))/linux
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '^(InstallCheck|ResidentSize)\.'

# The suite's summary is the last thing printed.
test: build check-install sanitize
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
