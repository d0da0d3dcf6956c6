# Quick start:
#   make demo   install what the demo needs, build the program, run the demo in a scratch directory
#   make check  the developer's loop: format check, build, unit and end-to-end tests (no
#               sanitizer build, no slow cases, no VM lab)
#   make test   install dependencies, build, run every test (plain and sanitized)
#   make bench  start-up and read-only commands against the C tools, judged against goals

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps configure build build-asan build-program demo bench check test test-plain \
	test-asan test-vmlab fuzz format format-check clean

all: build

deps:
	./scripts/install-deps.sh

# The package installer needs root: a build runs it only when configuring
# fails (a build dependency is missing); `make demo`, `make check` and `make
# test` run it first, for what their runs need beyond the build.
configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null || \
	  { ./scripts/install-deps.sh build && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null; }

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program with what `cmake --install` puts beside it (manual page,
# completion), without the test suite.
build-program: configure
	cmake --build $(BUILD) -j $(JOBS) --target installable

build-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORLUNE_SANITIZE=ON >/dev/null || \
	  { ./scripts/install-deps.sh build && \
	    cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORLUNE_SANITIZE=ON >/dev/null; }
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only what building the program and running the demo needs: none of the
# test, fuzzing and benchmark tools.
demo:
	./scripts/install-deps.sh demo
	$(MAKE) build-program
	./scripts/demo.sh $(BUILD)/vorlune-install

# Timings on a shared machine decide nothing in `make test`; this target holds
# them against their goals (exit 1 on a miss) for a person to read. The VM
# lab's part needs QEMU (BENCH_LAB=0 leaves it out).
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target vorlune-install
	./scripts/bench.sh $(BUILD)

# The developer's loop, about a minute on a built tree: the format check, the
# build, then the unit and end-to-end cases (labels unit and e2e). The slow
# cases (seconds each: real key derivation, loop devices, long waits), the
# sanitized build, the fuzzers and the VM lab are left to `make test`.
check:
	./scripts/install-deps.sh check
	./scripts/check-format.sh
	$(MAKE) build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -L '^(unit|e2e)$$'

test-plain: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -LE vmlab

# The VM lab boots a real kernel in QEMU (about five minutes); see tests/vm/.
# It prints every scenario's checks, the benchmark's figures and its wall time.
test-vmlab: build
	cd $(BUILD) && ctest --verbose -L vmlab

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure

fuzz: deps
	./fuzz/run.sh

# Every C++ file follows .clang-format; `make format` rewrites those that do not.
format-check: deps
	./scripts/check-format.sh

format: deps
	./scripts/check-format.sh --fix

# The format check (seconds) and the sanitized run and the fuzzers come first,
# then the plain run and the VM lab.
test: deps
	$(MAKE) format-check test-asan fuzz test-plain test-vmlab

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
