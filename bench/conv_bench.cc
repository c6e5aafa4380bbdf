// The four convolution forms at every size the two convolutional networks use, at one thread and
// at all cores, as GFLOP/s and as a fraction of the machine's large-GEMM peak at the same thread
// count measured in the same run. FLOPs count only the taps that meet real input frames.
//
// A second ceiling, of_pool_peak, is what the engine's own machinery sustains: every pool worker
// running large SgemmRowMajor products on operands of its own at once (machine_peak.h). It is
// the bound for tiles of our GEMMs; the OpenMP figure varies more on a shared VM. Each case runs
// once per product kernel the processor has, forced for its duration.
//
// "cold" variants cycle through enough distinct kernels to exceed the last-level cache, as the
// networks' core does with its 126 kernels; the others reuse one kernel and so read it from cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "bench/bench_device.h"
#include "bench/machine_peak.h"
#include "networks/convolutional/conv_forms.h"
#include "networks/graph_run_options.h"
#include "tests/forced_sgemm_kernel.h"

namespace orlune {
namespace {

enum class FormKind { kConv7Valid, kConv3Down2, kConv3Same, kConvUp2 };

struct ConvCase {
  const char* network;
  FormKind form;
  int64_t in_frames, in_channels, out_channels;
  // Bytes past a 64-byte line at which the networks' runs find the kernel and the output (the
  // input always starts on one): the first network's weights lie 32 bytes off a line, and both
  // networks' input convolutions write an output that starts off one.
  int kernel_offset, output_offset;
};

// The usage table of the two networks (input frames × channels → output channels).
const ConvCase kCases[] = {
    {"CNN1", FormKind::kConv7Valid, 1006, 1030, 512, 32, 16},
    {"CNN1", FormKind::kConv7Valid, 1006, 64, 6, 32, 0},
    {"CNN1", FormKind::kConv3Down2, 1000, 512, 256, 32, 0},
    {"CNN1", FormKind::kConv3Down2, 500, 256, 256, 32, 0},
    {"CNN1", FormKind::kConv3Same, 250, 64, 64, 32, 0},
    {"CNN1", FormKind::kConvUp2, 250, 256, 128, 32, 0},
    {"CNN1", FormKind::kConvUp2, 500, 128, 64, 32, 0},
    {"CNN2", FormKind::kConv7Valid, 806, 1036, 1024, 0, 32},
    {"CNN2", FormKind::kConv7Valid, 806, 256, 71, 0, 0},
    {"CNN2", FormKind::kConv3Down2, 800, 1024, 1024, 0, 0},
    {"CNN2", FormKind::kConv3Down2, 400, 1024, 1024, 0, 0},
    {"CNN2", FormKind::kConv3Same, 200, 256, 256, 0, 0},
    {"CNN2", FormKind::kConvUp2, 200, 1024, 512, 0, 0},
    {"CNN2", FormKind::kConvUp2, 400, 512, 256, 0, 0},
};

const char* FormName(FormKind f) {
  switch (f) {
    case FormKind::kConv7Valid: return "Conv7Valid";
    case FormKind::kConv3Down2: return "Conv3Down2";
    case FormKind::kConv3Same: return "Conv3Same";
    case FormKind::kConvUp2: return "ConvUp2";
  }
  return "?";
}

int64_t Taps(FormKind f) { return f == FormKind::kConv7Valid ? 7 : 3; }

int64_t OutFrames(const ConvCase& c) {
  switch (c.form) {
    case FormKind::kConv7Valid: return c.in_frames - 6;
    case FormKind::kConv3Down2: return c.in_frames / 2;
    case FormKind::kConv3Same: return c.in_frames;
    case FormKind::kConvUp2: return 2 * c.in_frames;
  }
  return 0;
}

// (output frame, tap) pairs that read a real input frame.
int64_t RealTapFrames(const ConvCase& c) {
  const int64_t n = c.in_frames, out = OutFrames(c);
  switch (c.form) {
    case FormKind::kConv7Valid: return 7 * out;
    case FormKind::kConv3Down2: return 3 * out - 1;
    case FormKind::kConv3Same: return 3 * out - 2;
    case FormKind::kConvUp2: return 3 * n - 1;
  }
  return 0;
}

void RunForm(const ConvCase& c, const GraphRunOptions* options, float* y, const float* x,
             const float* k) {
  switch (c.form) {
    case FormKind::kConv7Valid:
      return Conv7Valid(options, y, x, k, c.in_frames, c.in_channels, c.out_channels);
    case FormKind::kConv3Down2:
      return Conv3Down2(options, y, x, k, c.in_frames, c.in_channels, c.out_channels);
    case FormKind::kConv3Same:
      return Conv3Same(options, y, x, k, c.in_frames, c.in_channels, c.out_channels);
    case FormKind::kConvUp2:
      return ConvUp2(options, y, x, k, c.in_frames, c.in_channels, c.out_channels);
  }
}


std::vector<float> RandomFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// `values` copied to `offset` bytes past a 64-byte line, where the networks' runs find the
// operand (every kernel size here is a whole number of lines, so each cold copy lies there
// too). Placement matters: before the AVX2 kernel staged C, CNN1's input convolution took
// 1.09-1.18 times as long at 15 threads with its output off a line as on one.
class PlacedFloats {
 public:
  PlacedFloats(const std::vector<float>& values, int offset)
      : storage_(values.size() + kLineFloats * 2) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    const uintptr_t line = (base + 63) / 64 * 64 + static_cast<uintptr_t>(offset);
    data_ = storage_.data() + (line - base) / sizeof(float);
    std::copy(values.begin(), values.end(), data_);
  }
  PlacedFloats(const PlacedFloats&) = delete;  // data_ points into storage_
  PlacedFloats& operator=(const PlacedFloats&) = delete;
  float* data() const { return data_; }

 private:
  static constexpr size_t kLineFloats = 64 / sizeof(float);
  std::vector<float> storage_;
  float* data_;
};

// Enough distinct kernels to spill the last-level cache (64 MiB of kernels in all).
int KernelCopiesForColdWeights(size_t kernel_floats) {
  const size_t bytes = kernel_floats * sizeof(float);
  return static_cast<int>(std::max<size_t>(1, (64u << 20) / bytes + 1));
}

// A case's operands, placed as the networks' runs place them; a cold case cycles through its
// kernel copies call by call.
class FormOperands {
 public:
  FormOperands(const ConvCase& c, bool cold)
      : case_(c),
        kernel_floats_(static_cast<size_t>(Taps(c.form) * c.in_channels * c.out_channels)),
        copies_(cold ? KernelCopiesForColdWeights(kernel_floats_) : 1),
        x_(RandomFloats(static_cast<size_t>(c.in_frames * c.in_channels), 1), 0),
        kernels_(RandomFloats(kernel_floats_ * copies_, 2), c.kernel_offset),
        y_(std::vector<float>(static_cast<size_t>(OutFrames(c) * c.out_channels)),
           c.output_offset) {}

  double Flops() const {
    return 2.0 * RealTapFrames(case_) * case_.in_channels * case_.out_channels;
  }

  void Run(const GraphRunOptions* options) {
    const float* k = kernels_.data() + kernel_floats_ * (calls_++ % copies_);
    RunForm(case_, options, y_.data(), x_.data(), k);
    benchmark::DoNotOptimize(y_.data());
  }

 private:
  const ConvCase& case_;
  size_t kernel_floats_;
  size_t copies_;
  PlacedFloats x_, kernels_, y_;
  size_t calls_ = 0;
};

// Per-call times are kept so that the figures come from the median call: the pool's wake-up
// latency makes the mean sensitive to whatever else the machine runs.
void BenchConvForm(benchmark::State& state, const ConvCase& c, int threads, bool cold,
                   SgemmKernel kernel) {
  const double peak = MeasureGemmPeakGflops(threads);
  const double pool_peak = MeasurePoolGemmPeakGflops(threads);
  TestDevice& d = DeviceFor(threads);
  FormOperands operands(c, cold);
  const double flops = operands.Flops();

  const ForcedSgemmKernel forced(kernel);
  operands.Run(&d.options);  // warm the pool and the code
  std::vector<double> times;
  times.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    operands.Run(&d.options);
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    times.push_back(s);
  }
  const double median = Median(times);
  const double gflops = flops / median * 1e-9;
  state.counters["median_us"] = median * 1e6;
  state.counters["GFLOPs"] = gflops;
  state.counters["peak_GFLOPs"] = peak;
  state.counters["of_peak"] = gflops / peak;
  state.counters["pool_peak_GFLOPs"] = pool_peak;
  state.counters["of_pool_peak"] = gflops / pool_peak;
}

// The same calls at all cores set against the pool ceiling read beside them (machine_peak.h):
// the median over readings of each reading's median call rate over its burst's.
void BenchConvFormBesideCeiling(benchmark::State& state, const ConvCase& c, int threads,
                                bool cold, SgemmKernel kernel) {
  CeilingBeside beside(threads);
  TestDevice& d = DeviceFor(threads);
  FormOperands operands(c, cold);
  const ForcedSgemmKernel forced(kernel);
  operands.Run(&d.options);
  std::vector<double> ratios, times, ceilings;
  for (auto _ : state) {
    const CeilingBeside::Reading r = beside.Read([&] { operands.Run(&d.options); });
    state.SetIterationTime(r.timed_seconds);
    ratios.push_back(operands.Flops() / r.run_seconds * 1e-9 / r.ceiling_gflops);
    times.push_back(r.run_seconds);
    ceilings.push_back(r.ceiling_gflops);
  }
  state.counters["median_us"] = Median(times) * 1e6;
  state.counters["of_pool_peak_beside"] = Median(ratios);
  state.counters["pool_peak_GFLOPs"] = Median(ceilings);
}

// Registered by name, once for each kernel the processor runs: Conv/<network>/<form>/<in
// frames>x<in channels>-><out frames>x<out channels>/threads:<n>[/cold]/<kernel>, and at all
// cores the same name with /beside.
const bool kRegistered = [] {
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (const ConvCase& c : kCases) {
    for (int threads : {1, all}) {
      for (bool cold : {false, true}) {
        if (cold && c.form != FormKind::kConv3Same) continue;
        for (SgemmKernel kernel : RunnableSgemmKernels()) {
          const std::string name =
              std::string("Conv/") + c.network + "/" + FormName(c.form) + "/" +
              std::to_string(c.in_frames) + "x" + std::to_string(c.in_channels) + "->" +
              std::to_string(OutFrames(c)) + "x" + std::to_string(c.out_channels) +
              "/threads:" + std::to_string(threads) + (cold ? "/cold/" : "/") +
              SgemmKernelEntryFor(kernel).name;
          benchmark::RegisterBenchmark(name.c_str(), BenchConvForm, c, threads, cold, kernel)
              ->UseManualTime()
              ->Unit(benchmark::kMicrosecond);
          if (threads == all && threads > 1) {
            benchmark::RegisterBenchmark((name + "/beside").c_str(), BenchConvFormBesideCeiling,
                                         c, threads, cold, kernel)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
          }
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace orlune
