# Quick start:
#   make demo   install dependencies, build, run the demo in a scratch directory
#   make test   install dependencies, build, run every test (plain and sanitized)

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build build-asan demo test test-plain test-asan test-vmlab fuzz clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORLUNE_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)/vorlune-install

test-plain: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -LE vmlab

# The VM lab boots a real kernel in QEMU (about five minutes); see tests/vm/.
# It prints every scenario's checks, the benchmark and its wall time.
test-vmlab: build
	cd $(BUILD) && ctest --verbose -L vmlab

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure

fuzz: deps
	./fuzz/run.sh

# The sanitized run and the fuzzers come first, then the plain run and the VM lab.
test: test-asan fuzz test-plain test-vmlab

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
