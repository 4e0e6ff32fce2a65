# make run   installs what is needed, builds, and runs a ring of three agents
# make test  the same set-up, then the whole suite: the format check, a build
#            with warnings as errors (preset ci) and its tests, clang-tidy on
#            the files changed since main, the tests again under
#            AddressSanitizer+UBSan, the concurrency tests under
#            ThreadSanitizer, and a fixed-seed fuzzing run
# make lint  the format check and clang-tidy on every source file
# make fuzz  long fuzzing campaigns from random seeds
# make soak  three hosts in network namespaces run token rings through a
#            partition, a kill and packet loss, and every token is accounted
#            for (needs root; SOAK_SECONDS=60 for a short run; see
#            tests/soak/README.md); not part of make test
JOBS ?= $(shell nproc)
# make test runs clang-tidy on the files changed since this commit.
LINT_BASE ?= main
FUZZ_RUNS ?= 100000
FUZZ_SECONDS ?= 600
SOAK_SECONDS ?= 300
SOAK_DIR ?= build/soak

FORMAT_SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.h.in')

.PHONY: all setup build run test format format-check lint tidy-changed test-ci test-asan test-tsan fuzz fuzz-short soak bench install clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

run: build
	scripts/run-ring.sh build/bin/vemo

test: setup format-check test-ci tidy-changed test-asan test-tsan fuzz-short

# The C++ sources in the layout of .clang-format.
format:
	clang-format-16 -i $(FORMAT_SOURCES)

format-check:
	@clang-format-16 --dry-run --Werror $(FORMAT_SOURCES)

# clang-tidy (.clang-tidy) with the compile commands of the dev build.
lint: setup format-check
	cmake --preset dev >/dev/null
	scripts/tidy.sh -j $(JOBS) build

# clang-tidy on what this branch changed, after test-ci configured build-ci.
tidy-changed:
	scripts/tidy.sh -j $(JOBS) --since $(LINT_BASE) build-ci

# test-ci, test-asan, test-tsan: configure, build and test one preset.
test-ci test-asan test-tsan: test-%:
	cmake --preset $*
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

fuzz-short:
	fuzz/run.sh --runs $(FUZZ_RUNS) build-fuzz

fuzz: setup
	fuzz/run.sh $(FUZZ_SECONDS) build-fuzz

soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_DIR=$(SOAK_DIR) tests/soak/soak.sh build/bin/vemo

bench: build
	bench/run.sh

clean:
	rm -rf build build-ci build-asan build-tsan build-fuzz
