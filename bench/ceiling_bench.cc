// The reading of the pool ceiling beside a run (machine_peak.h), applied to a run that is itself
// a burst of the ceiling: of_pool_peak_beside should come out near 1, and how far it is from 1
// is the pairing's own bias on this machine.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench/machine_peak.h"

namespace orlune {
namespace {

void BM_PoolBurstBesideCeiling(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  CeilingBeside beside(threads);
  PoolBurst run(threads);
  std::vector<double> ratios;
  for (auto _ : state) {
    const CeilingBeside::Reading r = beside.Read([&] { run.Run(1); });
    state.SetIterationTime(r.timed_seconds);
    ratios.push_back(run.Flops(1) / r.run_seconds * 1e-9 / r.ceiling_gflops);
  }
  state.counters["of_pool_peak_beside"] = Median(ratios);
}

BENCHMARK(BM_PoolBurstBesideCeiling)
    ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlune
