#!/bin/sh
# Runs the tests again under sanitizers and fuzzes the host tool's input-file reader:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (with LeakSanitizer at exit): the whole suite.
#   2. ThreadSanitizer: the tests that run engines, pools and networks from several threads.
#   3. libFuzzer (clang) on the feature-file reader for FUZZ_SECONDS, from a fresh seed corpus,
#      and on the token decoder for 20 s.
# Each has its own tree next to BUILD_DIR (default build): build-asan, build-tsan, build-fuzz.
# Benchmarks are not built, nor the allocation-counting tests (tests/allocation/), which replace
# malloc and its kin as the sanitizers do; they run in the plain build's ctest. JOBS (default:
# the number of processors) sets the build's parallelism; FUZZ_SECONDS (default 60) the fuzzing
# time. Fails on any test failure, any sanitizer report and any fuzzer finding.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

configure_and_build() {  # tree, sanitizers
  mkdir -p "$1"
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEURAL_VOICE_BUILD_BENCH=OFF \
    -DNEURAL_VOICE_SANITIZE="$2" >"$1/configure.log" 2>&1 || { cat "$1/configure.log"; exit 1; }
  cmake --build "$1" --parallel "$JOBS"
}

# 1. The whole suite, in one process run serially: a sanitized process takes several times the
# memory of a plain one, and the suite's own parallel tests keep every core busy as it is. No
# test is filtered out: the whole run takes a few minutes.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the test suite"
ASAN_DIR="$BUILD_DIR-asan"
configure_and_build "$ASAN_DIR" address,undefined
ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1" \
LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan_suppressions.txt:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$ASAN_DIR/tests/nv_tests" --gtest_brief=1

# 2. Concurrency under ThreadSanitizer: engines under load, overlapping runs, engines made at
# once, determinism across pools, engines coming and going, the pool's work distribution, the
# runtime entries called from several threads on one pool, and the floating-point environment
# of the threads of a run. (The fault tests fork children
# that start threads, which ThreadSanitizer does not support; they run in the other builds.)
echo "== ThreadSanitizer: the concurrency tests"
TSAN_DIR="$BUILD_DIR-tsan"
configure_and_build "$TSAN_DIR" thread
TSAN_TESTS="StressTest.*:ExportsTest.*:LifetimeTest.*:Networks/DeterminismTest.*"
TSAN_TESTS="$TSAN_TESTS:EngineTest.*:ThreadCountTest.*:ParallelForTest.*:RuntimeMatmulTest.*"
TSAN_TESTS="$TSAN_TESTS:RuntimeConv2DTest.*:FloatEnvironmentTest.*"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "$TSAN_DIR/tests/nv_tests" --gtest_brief=1 --gtest_filter="$TSAN_TESTS"

# 3. The feature-file reader under libFuzzer, built with clang on its own (the reader has no
# dependency on the rest of the build).
echo "== libFuzzer: the feature-file reader for ${FUZZ_SECONDS} s"
if ! command -v clang++ >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
  echo "installing clang for the fuzzer"
  $as_root apt-get update
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang
fi
FUZZ_DIR="$BUILD_DIR-fuzz"
mkdir -p "$FUZZ_DIR"
cmake -S fuzz -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >"$FUZZ_DIR/configure.log" 2>&1 ||
  { cat "$FUZZ_DIR/configure.log"; exit 1; }
cmake --build "$FUZZ_DIR" --parallel "$JOBS"
rm -rf "$FUZZ_DIR/seeds" "$FUZZ_DIR/corpus" "$FUZZ_DIR/findings"
mkdir -p "$FUZZ_DIR/seeds" "$FUZZ_DIR/corpus" "$FUZZ_DIR/findings"
"$FUZZ_DIR/make_seed_corpus" "$FUZZ_DIR/seeds"
# -max_len admits the largest seed, a whole input block of the first convolutional network.
"$FUZZ_DIR/feature_file_fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=4200000 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$FUZZ_DIR/findings/" \
  "$FUZZ_DIR/corpus" "$FUZZ_DIR/seeds" >"$FUZZ_DIR/fuzz.log" 2>&1 ||
  { tail -n 60 "$FUZZ_DIR/fuzz.log"; echo "fuzzer finding in $FUZZ_DIR/findings"; exit 1; }
grep -E "^stat::(number_of_executed_units|new_units_added)" "$FUZZ_DIR/fuzz.log"
echo "== libFuzzer: the token decoder for 20 s"
mkdir -p "$FUZZ_DIR/token_corpus"
"$FUZZ_DIR/handle_token_fuzzer" -max_total_time=20 -max_len=50 -print_final_stats=1 \
  -artifact_prefix="$FUZZ_DIR/findings/" "$FUZZ_DIR/token_corpus" >"$FUZZ_DIR/token_fuzz.log" 2>&1 ||
  { tail -n 60 "$FUZZ_DIR/token_fuzz.log"; echo "fuzzer finding in $FUZZ_DIR/findings"; exit 1; }
grep -E "^stat::number_of_executed_units" "$FUZZ_DIR/token_fuzz.log"
echo "== sanitizers and fuzzing: all passed"
