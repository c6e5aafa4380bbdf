#!/bin/sh
# Sets up, builds the library and the host tool (Release), and runs every network on its sample
# block. Extra arguments go to the CMake configure step, e.g. -DNEURAL_VOICE_WEIGHTS_FILE=path.
# BUILD_DIR (default: build) and NV_HOST_ARGS (default: --network all --repeat 3) may be set.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$BUILD_DIR" --target nv_host
cd "$BUILD_DIR"
# shellcheck disable=SC2086
exec ./tools/nv_host ${NV_HOST_ARGS:---network all --repeat 3}
