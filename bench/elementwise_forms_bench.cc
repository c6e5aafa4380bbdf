// The element-wise forms on the graph's thread, at the networks' sizes: the clamped exponential
// in both orders, both output stages (and the second one's plain path: every channel one at a
// time with a true division), and the copies MirrorPad3 and FrameStacking, whose rate is quoted
// beside a plain memcpy of the same bytes and as a multiple of one thread's DRAM read bandwidth.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/machine_peak.h"
#include "networks/convolutional/clamped_exp.h"
#include "networks/convolutional/scaled_logistic.h"
#include "networks/convolutional/signal_forms.h"

namespace orlune {
namespace {

std::vector<float> RandomValues(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// One output stage's worth of arguments: 800 frames x 71 channels.
constexpr int64_t kFrames2 = 800, kChannels2 = 71, kValues2 = kFrames2 * kChannels2;

void BM_ClampedExpOneAtATime(benchmark::State& state) {
  const std::vector<float> x = RandomValues(kValues2, -20.0f, 20.0f, 1);
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (size_t i = 0; i < x.size(); ++i) y[i] = ClampedExp(x[i], kClampedExpConstants);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_ClampedExpOneAtATime);

void BM_ClampedExpFourWide(benchmark::State& state) {
  const std::vector<float> x = RandomValues(kValues2 & ~3, -20.0f, 20.0f, 1);
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (size_t i = 0; i < x.size(); i += 4)
      _mm_storeu_ps(&y[i], ClampedExp4(_mm_loadu_ps(&x[i]), kClampedExp4Constants));
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_ClampedExpFourWide);

struct SecondStage {
  std::vector<float> y = RandomValues(kValues2, -6.0f, 6.0f, 2);
  std::vector<float> out = std::vector<float>(kValues2);
  alignas(16) float b[72], a[72], d[72];
  float neg_b[3], folded_a, folded_d;
  SecondStage() {
    const std::vector<float> r = RandomValues(3 * 72, -1.0f, 1.0f, 3);
    for (int c = 0; c < 72; ++c) b[c] = r[c], a[c] = 2.0f + r[72 + c], d[c] = r[144 + c];
    for (int c = 0; c < 3; ++c) neg_b[c] = -b[68 + c];
    folded_a = a[68];
    folded_d = d[68] + (-0.01f * a[68]);
  }
};

// Channels 0-67 four at a time, 68-70 one at a time with the folded constants.
void BM_SecondOutputStage(benchmark::State& state) {
  SecondStage s;
  for (auto _ : state) {
    for (int64_t f = 0; f < kFrames2; ++f) {
      const float* yr = &s.y[f * kChannels2];
      float* orow = &s.out[f * kChannels2];
      for (int c = 0; c < 68; c += 4) {
        const __m128 v = ScaledLogisticOffset4(_mm_loadu_ps(yr + c), _mm_load_ps(s.b + c),
                                               _mm_load_ps(s.a + c), _mm_load_ps(s.d + c),
                                               kClampedExp4Constants);
        _mm_storeu_ps(orow + c, v);
      }
      for (int c = 0; c < 3; ++c)
        orow[68 + c] = ScaledLogistic(yr[68 + c], s.neg_b[c], s.folded_a, s.folded_d,
                                      kClampedExpConstants);
    }
    benchmark::DoNotOptimize(s.out.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues2);
}
BENCHMARK(BM_SecondOutputStage)->Unit(benchmark::kMicrosecond);

// The plain path: every channel one at a time with a true division.
void BM_SecondOutputStagePlain(benchmark::State& state) {
  SecondStage s;
  float neg_b[72], folded_d[72];
  for (int c = 0; c < 72; ++c) neg_b[c] = -s.b[c], folded_d[c] = s.d[c] + (-0.01f * s.a[c]);
  for (auto _ : state) {
    for (int64_t f = 0; f < kFrames2; ++f)
      for (int c = 0; c < kChannels2; ++c)
        s.out[f * kChannels2 + c] = ScaledLogistic(s.y[f * kChannels2 + c], neg_b[c], s.a[c],
                                                   folded_d[c], kClampedExpConstants);
    benchmark::DoNotOptimize(s.out.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues2);
}
BENCHMARK(BM_SecondOutputStagePlain)->Unit(benchmark::kMicrosecond);

// The first network's stage: 1000 frames x 6 channels, channel 0 with its residual column.
void BM_FirstOutputStage(benchmark::State& state) {
  constexpr int64_t kFrames = 1000, kCh = 6;
  const std::vector<float> y = RandomValues(kFrames * kCh, -6.0f, 6.0f, 4);
  const std::vector<float> x0 = RandomValues(kFrames, -1.0f, 1.0f, 5);
  const float neg_b[6] = {-0.15563379f, -0.05189062f, 1.5818956f, 0.622397f, 0.03348308f,
                          -0.010204193f};
  const float a[6] = {3.0792134f, 1.0204082f, 306.12244f, 13.718289f, 1.0204082f, 10.43572f};
  const float d[6] = {-1.8739194f, -0.010204081f, -3.0612242f, 2.6045198f, -0.010204081f,
                      -2.4066873f};
  std::vector<float> out(kFrames * kCh);
  for (auto _ : state) {
    for (int64_t f = 0; f < kFrames; ++f) {
      const float* yr = &y[f * kCh];
      out[f * kCh] =
          ScaledLogisticResidual(yr[0], x0[f], neg_b[0], a[0], d[0], kClampedExpConstants);
      for (int c = 1; c < kCh; ++c)
        out[f * kCh + c] = ScaledLogistic(yr[c], neg_b[c], a[c], d[c], kClampedExpConstants);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kCh);
}
BENCHMARK(BM_FirstOutputStage)->Unit(benchmark::kMicrosecond);

// Copies: bytes counted once read and once written. The signals (3-4 MB) stay in cache between
// iterations, so the rate can exceed the DRAM read bandwidth; memcpy of the same bytes is the
// ceiling to compare with.
void SetCopyCounters(benchmark::State& state, int64_t bytes_written) {
  state.SetBytesProcessed(state.iterations() * 2 * bytes_written);
  static const double read_gbps = MeasureReadBandwidthGBps(1);
  state.counters["x_dram_read_bw"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 2 * bytes_written / (read_gbps * 1e9),
      benchmark::Counter::kIsRate);
}

void BM_MirrorPad3(benchmark::State& state) {
  const int64_t frames = state.range(0), ch = state.range(1);
  const std::vector<float> x = RandomValues(frames * ch, -1.0f, 1.0f, 6);
  std::vector<float> y((frames + 6) * ch);
  for (auto _ : state) {
    MirrorPad3(x.data(), frames, ch, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  SetCopyCounters(state, static_cast<int64_t>(y.size() * sizeof(float)));
}
BENCHMARK(BM_MirrorPad3)->Args({1000, 1030})->Args({800, 1036})->Unit(benchmark::kMicrosecond);

void BM_FrameStacking(benchmark::State& state) {
  const int64_t frames = state.range(0), features = state.range(1), first = state.range(2);
  const std::vector<float> x = RandomValues(frames * features, -1.0f, 1.0f, 7);
  std::vector<float> out(frames / 4 * 4096);
  for (auto _ : state) {
    FrameStacking(x.data(), frames, features, first, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  SetCopyCounters(state, static_cast<int64_t>(out.size() * sizeof(float)));
}
BENCHMARK(BM_FrameStacking)->Args({1000, 1030, 6})->Args({800, 1036, 12})
    ->Unit(benchmark::kMicrosecond);

// The same bytes in one memcpy: the ceiling for the two copies above.
void BM_MemcpyReference(benchmark::State& state) {
  const int64_t floats = state.range(0);
  const std::vector<float> x = RandomValues(floats, -1.0f, 1.0f, 8);
  std::vector<float> y(floats);
  for (auto _ : state) {
    std::memcpy(y.data(), x.data(), floats * sizeof(float));
    benchmark::DoNotOptimize(y.data());
  }
  SetCopyCounters(state, floats * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_MemcpyReference)->Arg(1006 * 1030)->Arg(806 * 1036)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orlune
