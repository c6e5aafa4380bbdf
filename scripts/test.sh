#!/bin/sh
# Sets up, builds everything (library, host tool, tests, benchmarks; Release), runs the tests,
# checks setup's package list, and runs the sanitizer builds and the fuzzers. Extra arguments go
# to the CMake configure step. BUILD_DIR (default: build) and JOBS (default: the number of
# processors) may be set.
set -eu
cd "$(dirname "$0")/.."
# clang and its runtime libraries build the fuzz targets; strace records what the package check
# reads.
TEST_PACKAGES="clang libclang-rt-dev strace"
# shellcheck disable=SC2086
./scripts/setup.sh $TEST_PACKAGES
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$BUILD_DIR" --parallel "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$JOBS"
# Every package that configuring, building and testing read must come from setup on a machine
# that installs no Recommends.
# shellcheck disable=SC2086
BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" ./scripts/check_setup_packages.sh $TEST_PACKAGES -- "$@"
BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" ./scripts/test_sanitizers.sh
