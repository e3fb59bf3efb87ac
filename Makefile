# Thin front door over CMake; the real build is CMakeLists.txt (out of tree in build/).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure test run bench install deb clean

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

# DESTDIR, when given, is put before PREFIX (staged installs, packages).
install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD)/.
deb: all
	tools/build-deb $(BUILD)

clean:
	rm -rf $(BUILD)
