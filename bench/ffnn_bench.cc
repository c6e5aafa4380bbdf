// A whole feed-forward run through the engine (block copy in, four products with their
// bias-and-rectify passes, block copy out) on 1 worker and on all cores, set against the run's
// bound: the larger of its FLOPs at the measured GEMM peak and its 48.8 MB of weights at the
// measured read bandwidth, both taken in this process at the same thread count. Once per product
// kernel the processor has: BM_RunFFNN/<kernel>/<threads>.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_peak.h"
#include "engine/engine.h"
#include "networks/ffnn/ffnn_layout.h"
#include "networks/weights/weight_data.h"
#include "tests/forced_sgemm_kernel.h"

namespace orlune {
namespace {

std::vector<float> RandomInput() {
  std::vector<float> input(ffnn_layout::kFrames * ffnn_layout::kInputValues);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);
  return input;
}

double RunFlops() {
  double flops = 0;
  for (const auto& layer : ffnn_layout::kLayers) {
    flops += 2.0 * ffnn_layout::kFrames * layer.inputs * layer.units;
  }
  return flops;
}

// An engine of `threads` with `kernel` forced, its input block filled and one run done.
struct EngineWithBlocks {
  EngineWithBlocks(benchmark::State& state, int threads, SgemmKernel kernel)
      : engine(threads),
        forced(kernel),
        input(RandomInput()),
        output(ffnn_layout::kFrames * ffnn_layout::kOutputValues) {
    if (!Run()) state.SkipWithError("RunFFNN failed");
  }
  bool Run() { return engine.RunFFNN(input.data(), output.data()); }

  NeuralVoice engine;
  const ForcedSgemmKernel forced;
  std::vector<float> input, output;
};

void BM_RunFFNN(benchmark::State& state, SgemmKernel kernel) {
  const int threads = static_cast<int>(state.range(0));
  const double peak_gflops = MeasureGemmPeakGflops(threads);
  const double bandwidth_gbps = MeasureReadBandwidthGBps(threads);
  const double pool_peak_gflops = MeasurePoolGemmPeakGflops(threads);
  EngineWithBlocks e(state, threads, kernel);

  const double flops = RunFlops();
  const double weight_bytes = static_cast<double>(weights::kFfnnBytes);
  const double bound_seconds =
      std::max(flops / (peak_gflops * 1e9), weight_bytes / (bandwidth_gbps * 1e9));
  // The same bound with the pool's own ceiling, the honest all-core peak.
  const double pool_bound_seconds =
      std::max(flops / (pool_peak_gflops * 1e9), weight_bytes / (bandwidth_gbps * 1e9));

  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    e.Run();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    state.SetIterationTime(times.back());
    benchmark::DoNotOptimize(e.output.data());
  }
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  state.counters["GFLOPs"] = flops / 1e9 / median;
  state.counters["of_peak"] = flops / 1e9 / median / peak_gflops;
  state.counters["GBps_weights"] = weight_bytes / 1e9 / median;
  state.counters["of_bandwidth"] = weight_bytes / 1e9 / median / bandwidth_gbps;
  state.counters["x_bound"] = median / bound_seconds;
  state.counters["x_pool_bound"] = median / pool_bound_seconds;
  state.SetLabel("median run / max(FLOPs at peak, weights at read bandwidth)");
}

// The same run at all cores set against the pool ceiling read beside it (machine_peak.h): the
// median over readings of each reading's median run over its own pool bound.
void BM_RunFFNNBesideCeiling(benchmark::State& state, SgemmKernel kernel) {
  const int threads = static_cast<int>(state.range(0));
  const double bandwidth_gbps = MeasureReadBandwidthGBps(threads);
  CeilingBeside beside(threads);
  EngineWithBlocks e(state, threads, kernel);
  const double flops = RunFlops();
  const double weight_seconds = static_cast<double>(weights::kFfnnBytes) / (bandwidth_gbps * 1e9);
  std::vector<double> ratios, ceilings;
  for (auto _ : state) {
    const CeilingBeside::Reading r = beside.Read([&] {
      e.Run();
      benchmark::DoNotOptimize(e.output.data());
    });
    state.SetIterationTime(r.timed_seconds);
    ratios.push_back(r.run_seconds / std::max(flops / (r.ceiling_gflops * 1e9), weight_seconds));
    ceilings.push_back(r.ceiling_gflops);
  }
  state.counters["x_pool_bound_beside"] = Median(ratios);
  state.counters["pool_peak_GFLOPs"] = Median(ceilings);
}

const bool kRegistered = [] {
  for (SgemmKernel kernel : RunnableSgemmKernels()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_RunFFNN/") + SgemmKernelEntryFor(kernel).name).c_str(), BM_RunFFNN,
        kernel)
        ->Arg(1)
        ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        (std::string("BM_RunFFNNBesideCeiling/") + SgemmKernelEntryFor(kernel).name).c_str(),
        BM_RunFFNNBesideCeiling, kernel)
        ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace orlune
