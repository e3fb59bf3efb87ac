# Thin front door over CMake; the real build is CMakeLists.txt (out of tree in build/).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure test run bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

deps:
	tools/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: all
	cd $(BUILD) && ./orvane ../examples/config

bench: all
	tools/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
