# Entry points: `make run` boots the firmware on the virtual board, `make test` runs the suite.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/vboard/vboard --boot nor $(BUILD)/firmware/firmware.bin --until "the end" --lcd-png $(BUILD)/lcd.png
	@echo "LCD picture written to $(BUILD)/lcd.png"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
