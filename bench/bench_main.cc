// The benchmark executable's entry: every bench/*.cc registers its cases with Google Benchmark.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
