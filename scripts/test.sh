#!/bin/sh
# Sets up, builds everything (library, host tool, tests, benchmarks; Release) and runs the tests.
# Extra arguments go to the CMake configure step. BUILD_DIR (default: build) and JOBS (default:
# the number of processors) may be set.
set -eu
cd "$(dirname "$0")/.."
# clang and its runtime libraries build the fuzz targets.
./scripts/setup.sh clang libclang-rt-dev
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$BUILD_DIR" --parallel "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$JOBS"
BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" ./scripts/test_sanitizers.sh
