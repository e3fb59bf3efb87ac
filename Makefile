# Thin front door over CMake; the real build is CMakeLists.txt (out of tree in build/).
#   make run    builds the node alone (not the tests) and runs CONFIG
#   make test   builds everything and runs every test
# The output is short: one line per step and per target built, with
# warnings and errors. V=1 shows every command.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIG ?= examples/config
PREFIX ?= /usr/local
V ?= 0

# A build that fails in a filtered pipe must still fail.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

ifeq ($(V),1)
  Q :=
  VERBOSE := VERBOSE=1
  QUIET :=
else
  Q := @
  VERBOSE :=
  # Compile and link lines (coloured at a terminal) and CMake's own reports
  # go; "Built target" lines stay as progress, and everything else
  # (warnings, errors, the tools' step lines) passes.
  COLOUR := (\x1b\[[0-9;]*m)*
  QUIET := | sed -u -E '/^\[ *[0-9]+%\] $(COLOUR)(Building|Linking)|^$(COLOUR)Consolidate compiler generated|^-- /d'
endif

.PHONY: all node deps configure test run bench install deb clean

all: configure
	$(Q)cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory $(VERBOSE) $(QUIET)

# The node, its service modules, the client module and build/lua: what the
# examples need.
node: configure
	$(Q)cmake --build $(BUILD) -j $(JOBS) --target node -- --no-print-directory $(VERBOSE) $(QUIET)

deps:
	$(Q)tools/install-deps

configure: deps
	$(Q)cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(QUIET)

test: all
	$(Q)cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: node
	@echo "Running $(BUILD)/orvane $(CONFIG)"
	$(Q)tools/run-node $(BUILD) $(CONFIG)

bench: all
	$(Q)tools/run-bench $(BUILD)

# DESTDIR, when given, is put before PREFIX (staged installs, packages).
install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD)/.
deb: all
	tools/build-deb $(BUILD)

clean:
	rm -rf $(BUILD)
