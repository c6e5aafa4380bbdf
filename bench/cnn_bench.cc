// The two convolutional networks, whole runs through their network objects on a pool of 1 and
// of all cores, once per product kernel the processor has: GFLOP/s, the fractions of the
// machine's large-GEMM peak and of the pool's peak at the same thread count (measured in the same
// process), and each stage's share of the run (front end, band core, back end, timed stage by
// stage on the same buffers). FLOPs count only taps that meet real frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/machine_peak.h"
#include "engine/engine.h"
#include "networks/cnn1/cnn1_layout.h"
#include "networks/cnn2/cnn2_layout.h"
#include "networks/compiled_networks.h"
#include "networks/convolutional/back_end.h"
#include "networks/convolutional/channel_affine.h"
#include "networks/convolutional/band_core.h"
#include "networks/convolutional/front_end.h"
#include "networks/convolutional/signal_forms.h"
#include "tests/forced_sgemm_kernel.h"

namespace orlune {
namespace {

// Multiply-adds of every runtime call of a run, as FLOPs (2 per multiply-add).
double RunFlops(const ConvNetworkDescription& d) {
  const double t_in = static_cast<double>(d.input_frames), f = static_cast<double>(d.features);
  const double p = static_cast<double>(d.conv_channels), c = static_cast<double>(d.band_width);
  const double w = 4 * c, t = t_in / 4, m = static_cast<double>(d.output_channels);
  double macs = 0;
  macs += t * 4096 * w;                            // linear path
  macs += t_in * 7 * f * p;                        // input convolution
  macs += (3 * (t_in / 2) - 1) * p * w;            // first down-convolution (last frame: 2 taps)
  macs += (3 * t - 1) * w * w;                     // second down-convolution
  macs += 126 * (3 * t - 2) * c * c;               // core: first and last rows have 2 taps
  macs += (3 * t - 1) * w * (2 * c);               // first up-convolution (frame 0: 1 tap)
  macs += (3 * 2 * t - 1) * (2 * c) * c;           // second up-convolution
  macs += 4 * t * 7 * c * m;                       // output convolution
  return 2 * macs;
}

ThreadPoolForNeuralVoice& PoolOf(int threads) {
  static std::map<int, std::unique_ptr<ThreadPoolForNeuralVoice>> pools;
  auto& p = pools[threads];
  if (!p) p = std::make_unique<ThreadPoolForNeuralVoice>(threads);
  return *p;
}

double PeakFor(int threads) {
  static std::map<int, double> peaks;
  auto it = peaks.find(threads);
  if (it == peaks.end()) it = peaks.emplace(threads, MeasureGemmPeakGflops(threads)).first;
  return it->second;
}

int AllCores() { return static_cast<int>(std::thread::hardware_concurrency()); }

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::vector<float> RandomInput(const ConvNetworkDescription& d) {
  std::vector<float> input(static_cast<size_t>(d.input_frames * d.features));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);
  return input;
}

// A network on the pool of `threads` with `kernel` forced, its input in place and one run done.
template <typename Network>
struct NetworkOnPool {
  NetworkOnPool(benchmark::State& state, const ConvNetworkDescription& d, int threads,
                SgemmKernel kernel)
      : forced(kernel), input(RandomInput(d)) {
    attach_intra_op_thread_pool(net.run_options(), &PoolOf(threads).device);
    net.SetArgumentBuffer(0, input.data());
    if (!net.RunCompiledGraph()) state.SkipWithError("the graph reports failure");
  }

  const ForcedSgemmKernel forced;
  Network net;
  std::vector<float> input;
};

template <typename Network>
void RunConvNetwork(benchmark::State& state, const ConvNetworkDescription& d,
                    const ConvWeights& w, SgemmKernel kernel) {
  const int threads = static_cast<int>(state.range(0));
  const double peak = PeakFor(threads);
  const double pool_peak = MeasurePoolGemmPeakGflops(threads);
  NetworkOnPool<Network> on_pool(state, d, threads, kernel);
  Network& net = on_pool.net;

  const auto start = Clock::now();
  for (auto _ : state) {
    net.RunCompiledGraph();
    benchmark::ClobberMemory();
  }
  const double run_seconds =
      Seconds(start, Clock::now()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double flops = RunFlops(d);
  const double gflops = flops / 1e9 / run_seconds;
  state.counters["GFLOP_per_run"] = flops / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["peak_GFLOPs"] = peak;
  state.counters["of_peak"] = gflops / peak;
  state.counters["of_pool_peak"] = gflops / pool_peak;

  // Stage shares, stage by stage on the same buffers (outside the timed loop).
  const GraphRunOptions* options = &net.run_options();
  void** buffers = net.buffers();
  double front = 0, core = 0, back = 0;
  constexpr int kStageRuns = 5;
  for (int i = 0; i < kStageRuns; ++i) {
    const auto t0 = Clock::now();
    RunFrontEnd(d, w, options, buffers);
    const auto t1 = Clock::now();
    RunBandCore(d, w, options, buffers);
    const auto t2 = Clock::now();
    RunBackEnd(d, w, options, buffers);
    const auto t3 = Clock::now();
    front += Seconds(t0, t1);
    core += Seconds(t1, t2);
    back += Seconds(t2, t3);
  }
  const double total = front + core + back;
  state.counters["front_share"] = front / total;
  state.counters["core_share"] = core / total;
  state.counters["back_share"] = back / total;
  state.counters["core_GFLOPs"] =
      2.0 * 126 * (3.0 * d.core_steps() - 2) * d.band_width * d.band_width / 1e9 /
      (core / kStageRuns);
}

// The same run set against the pool ceiling read beside it (machine_peak.h): the median over
// readings of each reading's rate over its burst's.
template <typename Network>
void RunConvNetworkBesideCeiling(benchmark::State& state, const ConvNetworkDescription& d,
                                 SgemmKernel kernel) {
  const int threads = static_cast<int>(state.range(0));
  CeilingBeside beside(threads);
  NetworkOnPool<Network> on_pool(state, d, threads, kernel);
  Network& net = on_pool.net;
  const double flops = RunFlops(d);
  std::vector<double> ratios, ceilings;
  for (auto _ : state) {
    const CeilingBeside::Reading r = beside.Read([&] {
      net.RunCompiledGraph();
      benchmark::ClobberMemory();
    });
    state.SetIterationTime(r.timed_seconds);
    ratios.push_back(flops / 1e9 / r.run_seconds / r.ceiling_gflops);
    ceilings.push_back(r.ceiling_gflops);
  }
  state.counters["of_pool_peak_beside"] = Median(ratios);
  state.counters["pool_peak_GFLOPs"] = Median(ceilings);
}

// Every element-wise pass of one run, as the graph runs them on its own thread between the
// runtime calls (copies, normalisations, band initialisation, 36 first-convolution
// normalisations and merges, the back end's passes and the output stage). Their time is the part
// of a run that no pool can shorten.
template <typename Network>
void RunElementWisePasses(benchmark::State& state, const ConvNetworkDescription& d,
                          const ConvWeights& w) {
  Network net;
  void** buffers = net.buffers();
  auto at = [&](uint64_t offset) { return ScratchAt(d, buffers, offset); };
  const int64_t t_in = d.input_frames, p = d.conv_channels, c = d.band_width, width = 4 * c;
  const int64_t t = d.core_steps();
  std::vector<float> input(static_cast<size_t>(t_in * d.features), 0.25f);
  std::memcpy(buffers[d.input_buffer], input.data(), input.size() * sizeof(float));
  const auto* x = static_cast<const float*>(buffers[d.input_buffer]);
  // Values in every place the passes read, so that no pass runs on NaNs or subnormals.
  const BufferDescriptor& scratch = net.buffer_descriptors()[d.scratch_buffer];
  std::fill(at(0), at(0) + scratch.size() / sizeof(float), 0.5f);
  float* out = static_cast<float*>(buffers[d.output_buffer]);
  std::fill(out, out + t_in * d.output_channels, 0.5f);

  for (auto _ : state) {
    FrameStacking(x, t_in, d.features, d.features - 1024, at(d.front.stacked));
    MirrorPad3(x, t_in, d.features, at(d.front.padded_input));
    AffineRelu(at(d.front.y1), p, w.norm1, at(d.front.a1), p, t_in, p);
    AffineRelu(at(d.front.y2), width, w.norm2, at(d.front.a2), width, t_in / 2, width);
    float* states[kBands];
    for (int k = 0; k < kBands; ++k) states[k] = at(d.core.first_out[k]);
    InitialiseBands(at(d.front.y3), at(d.front.linear_out), w.norm3, w.linear_bias, t, c, states);
    const float* messages[3] = {at(d.core.message[0]), at(d.core.message[1]),
                                at(d.core.message[2])};
    for (int layer = 0; layer < kCoreLayers; ++layer) {
      for (int k = 0; k < kBands; ++k) {
        const CoreBandWeights& b = w.core[layer][k];
        AffineRelu(states[k], c, b.first_norm, states[k], c, t, c);
        float* state_k = PlaceAt(buffers, d.core.state[k]);
        MergeBand(messages, NeighbourhoodSize(k), b.merge_shift, b.merge_scale, b.merge_bias,
                  w.merge_three4, state_k, b.linear_bias_slice ? at(d.front.linear_out) : nullptr,
                  width, b.linear_bias_slice, state_k, c, t, c);
      }
    }
    AffineRelu(at(d.back.u1), 2 * c, w.up_norm1, at(d.back.v1), 2 * c, 2 * t, 2 * c);
    AffineReluMirrorPad3(at(d.back.u2), 4 * t, c, w.up_norm2, at(d.back.v2));
    OutputStage(d, w, at(d.back.y_out), d.output.residual_input_column0 ? x : nullptr, out,
                4 * t);
    benchmark::ClobberMemory();
  }
}

void BM_CNN1ElementWise(benchmark::State& state) {
  RunElementWisePasses<CNN1Network>(state, cnn1_layout::kDescription, CNN1Weights());
}
void BM_CNN2ElementWise(benchmark::State& state) {
  RunElementWisePasses<CNN2Network>(state, cnn2_layout::kDescription, CNN2Weights());
}
BENCHMARK(BM_CNN1ElementWise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CNN2ElementWise)->Unit(benchmark::kMillisecond);

void BM_CNN1(benchmark::State& state, SgemmKernel kernel) {
  RunConvNetwork<CNN1Network>(state, cnn1_layout::kDescription, CNN1Weights(), kernel);
}
void BM_CNN2(benchmark::State& state, SgemmKernel kernel) {
  RunConvNetwork<CNN2Network>(state, cnn2_layout::kDescription, CNN2Weights(), kernel);
}

void BM_CNN1BesideCeiling(benchmark::State& state, SgemmKernel kernel) {
  RunConvNetworkBesideCeiling<CNN1Network>(state, cnn1_layout::kDescription, kernel);
}
void BM_CNN2BesideCeiling(benchmark::State& state, SgemmKernel kernel) {
  RunConvNetworkBesideCeiling<CNN2Network>(state, cnn2_layout::kDescription, kernel);
}

// BM_CNN1/<kernel>/<threads>, BM_CNN2/<kernel>/<threads>, and at all cores
// BM_CNN1BesideCeiling/<kernel>/<threads>, BM_CNN2BesideCeiling/<kernel>/<threads>.
const bool kRegistered = [] {
  for (SgemmKernel kernel : RunnableSgemmKernels()) {
    const std::string name = SgemmKernelEntryFor(kernel).name;
    for (auto [prefix, body] : {std::pair{"BM_CNN1/", BM_CNN1}, std::pair{"BM_CNN2/", BM_CNN2}}) {
      benchmark::RegisterBenchmark((prefix + name).c_str(), body, kernel)
          ->Arg(1)
          ->Arg(AllCores())
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (auto [prefix, body] : {std::pair{"BM_CNN1BesideCeiling/", BM_CNN1BesideCeiling},
                                std::pair{"BM_CNN2BesideCeiling/", BM_CNN2BesideCeiling}}) {
      benchmark::RegisterBenchmark((prefix + name).c_str(), body, kernel)
          ->Arg(AllCores())
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace orlune
