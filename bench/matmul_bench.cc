// runtime_matmul on the products the networks make, at one thread and at all cores, against the
// roofline bound of the same run: max(FLOPs / sgemm peak, weight bytes / read bandwidth), both
// measured at the same thread count (bench/machine_peak.h). `x_bound` is time over that bound.
// Every case runs once per product kernel the processor has, forced for its duration and named
// last in the benchmark's name.
//
// "cold" cycles through enough copies of the weight matrix to spill the last-level cache, as a
// network run does (the feed-forward network's four matrices are 48.8 MB, the cache 32 MB);
// "warm" reuses one copy. The chain case runs the feed-forward network's four products in order
// over its own four matrices, cold by construction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "bench/bench_device.h"
#include "bench/machine_peak.h"
#include "networks/graph_run_options.h"
#include "networks/runtime/runtime_matmul.h"
#include "tests/forced_sgemm_kernel.h"

namespace orlune {
namespace {

struct Shape {
  const char* name;
  int64_t m, n, k;  // units, frames, inputs
};

const Shape kShapes[] = {
    {"FFNN layer 1", 2048, 50, 838},
    {"FFNN layer 2/3", 2048, 50, 2048},
    {"FFNN layer 4", 1024, 50, 2048},
    {"CNN1 stacking", 256, 250, 4096},
    {"CNN2", 1024, 200, 4096},
};
// The feed-forward network's products in order: layer 1, 2, 3, 4.
const int kChain[] = {0, 1, 1, 2};


// 64-byte aligned, like the embedded weights and the networks' blocks.
struct AlignedFloats {
  explicit AlignedFloats(size_t n) : data(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64))), size(n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) data[i] = u(rng);
  }
  ~AlignedFloats() { std::free(data); }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* data;
  size_t size;
};

int CopiesToSpillCache(size_t bytes) {
  return static_cast<int>(std::max<size_t>(1, (96u << 20) / bytes + 1));
}

void PrintHeaderOnce() {
  static std::once_flag once;
  std::call_once(once, [] { PrintMachinePeakLine(static_cast<int>(std::thread::hardware_concurrency())); });
}

// Counters from the median call (the machine is shared; a mean would follow the slowest calls):
// GFLOPs, of_peak against the sgemm peak at this thread count, of_pool_peak against the pool's
// (machine_peak.h), x_bound = time / max(FLOPs / peak, weight bytes / bandwidth), and
// x_bound_linear with the peak taken as threads × the one-thread peak, which an OpenMP sgemm on a
// busy machine falls short of.
void Report(benchmark::State& state, double flops, double weight_bytes,
            std::vector<double> seconds, int threads) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double fast = seconds[seconds.size() / 10];
  const double peak = MeasureGemmPeakGflops(threads) * 1e9;
  const double linear_peak = std::max(peak, threads * MeasureGemmPeakGflops(1) * 1e9);
  const double bandwidth = MeasureReadBandwidthGBps(threads) * 1e9;
  const double bound = std::max(flops / peak, weight_bytes / bandwidth);
  const double linear_bound = std::max(flops / linear_peak, weight_bytes / bandwidth);
  state.counters["median_us"] = median * 1e6;
  state.counters["GFLOPs"] = flops / median * 1e-9;
  state.counters["of_peak"] = flops / median / peak;
  state.counters["of_pool_peak"] = flops / median / (MeasurePoolGemmPeakGflops(threads) * 1e9);
  state.counters["bound_us"] = bound * 1e6;
  state.counters["x_bound"] = median / bound;
  state.counters["x_bound_p10"] = fast / bound;
  state.counters["x_bound_linear"] = median / linear_bound;
}

void BM_RuntimeMatmul(benchmark::State& state, SgemmKernel kernel) {
  PrintHeaderOnce();
  const Shape& s = kShapes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const bool cold = state.range(2) != 0;
  MeasureGemmPeakGflops(threads);  // before any timing, so the pool is not disturbed later
  MeasureReadBandwidthGBps(threads);
  MeasurePoolGemmPeakGflops(threads);
  TestDevice& d = DeviceFor(threads);
  const ForcedSgemmKernel forced(kernel);
  const size_t weight_floats = static_cast<size_t>(s.m * s.k);
  const int copies = cold ? CopiesToSpillCache(weight_floats * 4) : 1;
  // Each copy starts on a 64-byte boundary, as every weight matrix of the blob does.
  const size_t stride = (weight_floats + 15) / 16 * 16;
  AlignedFloats weights(stride * copies), activations(static_cast<size_t>(s.n * s.k)),
      out(static_cast<size_t>(s.n * s.m));
  runtime_matmul(&d.options, out.data, weights.data, activations.data, s.m, s.n, s.k, 0, 0);
  std::vector<double> seconds;
  for (auto _ : state) {
    const float* a = weights.data + stride * (seconds.size() % copies);
    const auto t0 = std::chrono::steady_clock::now();
    runtime_matmul(&d.options, out.data, a, activations.data, s.m, s.n, s.k, 0, 0);
    const auto t1 = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(t);
    seconds.push_back(t);
    benchmark::DoNotOptimize(out.data);
  }
  Report(state, 2.0 * s.m * s.n * s.k, 4.0 * s.m * s.k, std::move(seconds), threads);
  state.SetLabel(std::string(s.name) + " m" + std::to_string(s.m) + " n" + std::to_string(s.n) +
                 " k" + std::to_string(s.k) + (cold ? " cold" : " warm"));
}

void BM_FFNNChain(benchmark::State& state, SgemmKernel kernel) {
  PrintHeaderOnce();
  const int threads = static_cast<int>(state.range(0));
  MeasureGemmPeakGflops(threads);
  MeasureReadBandwidthGBps(threads);
  MeasurePoolGemmPeakGflops(threads);
  TestDevice& d = DeviceFor(threads);
  const ForcedSgemmKernel forced(kernel);
  std::vector<std::unique_ptr<AlignedFloats>> weights;
  double flops = 0.0, bytes = 0.0;
  for (int i : kChain) {
    const Shape& s = kShapes[i];
    weights.push_back(std::make_unique<AlignedFloats>(static_cast<size_t>(s.m * s.k)));
    flops += 2.0 * s.m * s.n * s.k;
    bytes += 4.0 * s.m * s.k;
  }
  AlignedFloats x(50 * 2048), y(50 * 2048);
  std::vector<double> seconds;
  bool first = true;  // the first pass warms the pool and is not counted
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t l = 0; l < std::size(kChain); ++l) {
      const Shape& s = kShapes[kChain[l]];
      runtime_matmul(&d.options, (l % 2 ? x : y).data, weights[l]->data, (l % 2 ? y : x).data,
                     s.m, s.n, s.k, 0, 0);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(t);
    if (!first) seconds.push_back(t);
    first = false;
  }
  Report(state, flops, bytes, std::move(seconds), threads);
  state.SetLabel("FFNN four products in order, 48.8 MB of weights");
}

void MatmulArgs(benchmark::internal::Benchmark* b) {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (int64_t i = 0; i < static_cast<int64_t>(std::size(kShapes)); ++i) {
    for (int threads : {1, all}) {
      for (int cold : {1, 0}) b->Args({i, threads, cold});
    }
  }
}

// BM_RuntimeMatmul/<kernel>/<shape>/<threads>/<cold>, BM_FFNNChain/<kernel>/<threads>.
const bool kRegistered = [] {
  for (SgemmKernel kernel : RunnableSgemmKernels()) {
    const std::string name = SgemmKernelEntryFor(kernel).name;
    benchmark::RegisterBenchmark(("BM_RuntimeMatmul/" + name).c_str(), BM_RuntimeMatmul, kernel)
        ->Apply(MatmulArgs)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_FFNNChain/" + name).c_str(), BM_FFNNChain, kernel)
        ->Arg(1)
        ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace orlune
