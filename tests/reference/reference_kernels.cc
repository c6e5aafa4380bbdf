/*
 * Computes convolutions, mirror padding and the clamped logistic in double precision, and measures
 * how far a result lies from an expected block. A convolution first sizes its output, then splits
 * it into tiles that worker threads claim from a shared counter. Each tile looks up its source
 * frames, sums into its own buffer and copies that into a part of the output no other tile writes,
 * so the tiles need no lock.
 */
#include "tests/reference/reference_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace orlune::reference {

Signal SignalFromFloats(const float* data, int frames, int channels) {
  Signal s(frames, channels);
  for (std::size_t i = 0; i < s.values.size(); ++i) s.values[i] = data[i];
  return s;
}

void ParallelTasks(int count, const std::function<void(int)>& task) {
  // hardware_concurrency may return 0 when the count is unknown; the outer max still leaves the
  // calling thread to do the work.
  const int workers =
      std::max(1, std::min({count, 8, static_cast<int>(std::thread::hardware_concurrency())}));
  std::atomic<int> next{0};
  auto drain = [&] {
    // The atomic increment gives each index to exactly one thread, in no fixed order across
    // threads, so tasks must not depend on one another.
    for (int i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(drain);
  drain();
  for (std::thread& t : threads) t.join();
}

int ConvOutputFrames(int input_frames, ConvShape shape) {
  // Spreading puts dilation − 1 zero frames between neighbours and none after the last. With
  // kConvUp2, 2 frames spread to 3, and (3 + 2 + 1 − 3) / 1 + 1 gives 4 output frames.
  const int spread = shape.dilation * (input_frames - 1) + 1;
  return (spread + shape.pad_left + shape.pad_right - shape.taps) / shape.stride + 1;
}

int ConvSourceFrame(int f, int tap, int input_frames, ConvShape shape) {
  // Position in the padded, spread sequence u, then back to an input frame.
  const int q = f * shape.stride + tap - shape.pad_left;
  // Negative positions are left padding, and non-multiples of the dilation are inserted zeros. For
  // kConvUp2 at f = 2, taps 0, 1 and 2 give q = 0, 1 and 2, hence frames 0, −1 and 1.
  if (q < 0 || q % shape.dilation != 0) return -1;
  const int i = q / shape.dilation;
  return i < input_frames ? i : -1;
}

namespace {

// acc[o] += x · k[o] for o < n. Chunks of a fixed 8 let the compiler vectorise the loop at -O2 too.
void AccumulateRow(double* __restrict acc, const float* __restrict k, double x, int n) {
  int o = 0;
  for (; o + 8 <= n; o += 8) {
    for (int u = 0; u < 8; ++u) acc[o + u] += x * static_cast<double>(k[o + u]);
  }
  // Takes the channels left over when n is not a multiple of 8: a width of 44 leaves 4.
  for (; o < n; ++o) acc[o] += x * static_cast<double>(k[o]);
}

// Work is cut into tiles of this many output frames (each kernel row is reused across them from
// cache) and output-channel blocks (the accumulators of a tile stay in L1).
constexpr int kFrameTile = 16;
// A full tile holds 16 · 128 doubles, which is 16 KiB.
constexpr int kChannelBlock = 128;

}  // namespace

// For each output value the terms are added by tap, then by input channel, whatever the tiling, so
// the result does not depend on the thread count.
Signal Conv(const Signal& x, const float* kernel, int out_channels, ConvShape shape) {
  const int n_out = ConvOutputFrames(x.frames, shape);
  const int c_in = x.channels;
  Signal y(n_out, out_channels);
  const int frame_tiles = (n_out + kFrameTile - 1) / kFrameTile;
  const int channel_blocks = (out_channels + kChannelBlock - 1) / kChannelBlock;
  ParallelTasks(frame_tiles * channel_blocks, [&](int task) {
    // With 37 output frames and 300 channels there are 3 · 3 tasks; task 5 covers frames 16 to 31
    // and channels 256 to 299.
    const int f0 = (task / channel_blocks) * kFrameTile;
    const int f1 = std::min(n_out, f0 + kFrameTile);
    const int o0 = (task % channel_blocks) * kChannelBlock;
    const int width = std::min(out_channels, o0 + kChannelBlock) - o0;
    std::vector<double> acc(static_cast<std::size_t>(f1 - f0) * width, 0.0);
    for (int j = 0; j < shape.taps; ++j) {
      int source[kFrameTile];
      for (int f = f0; f < f1; ++f) source[f - f0] = ConvSourceFrame(f, j, x.frames, shape);
      for (int c = 0; c < c_in; ++c) {
        const float* k_row = kernel + (static_cast<std::size_t>(j) * c_in + c) * out_channels + o0;
        for (int f = f0; f < f1; ++f) {
          const int i = source[f - f0];
          if (i < 0) continue;  // a zero frame contributes nothing
          AccumulateRow(&acc[static_cast<std::size_t>(f - f0) * width], k_row, x.at(i, c), width);
        }
      }
    }
    for (int f = f0; f < f1; ++f) {
      for (int o = 0; o < width; ++o)
        y.at(f, o0 + o) = acc[static_cast<std::size_t>(f - f0) * width + o];
    }
  });
  return y;
}

// Needs at least 3 input frames, or 4 when reflecting about the edge, since the source index is
// not checked.
Signal MirrorPad3(const Signal& x, bool reflect_about_edge) {
  const int n = x.frames;
  Signal y(n + 6, x.channels);
  for (int r = 0; r < n + 6; ++r) {
    const int i = r - 3;
    int src;
    if (i < 0) {
      src = reflect_about_edge ? -i : -1 - i;
    } else if (i >= n) {
      src = reflect_about_edge ? 2 * n - 2 - i : 2 * n - 1 - i;
    } else {
      src = i;
    }
    for (int c = 0; c < x.channels; ++c) y.at(r, c) = x.at(src, c);
  }
  return y;
}

double ClampedLogistic(double v) {
  double u = -v;
  // The bounds are the single-precision values the output stage compares with.
  const double lower = static_cast<double>(-87.8f), upper = static_cast<double>(88.8f);
  // The operand order matters: std::max(u, lower) would return the NaN instead.
  u = u > lower ? u : lower;  // NaN fails the comparison and takes the lower bound
  u = u < upper ? u : upper;
  return 1.0 / (1.0 + std::exp(u));
}

namespace {

template <typename Got>
BlockDifference Compare(const Got& got, const std::vector<double>& want, int channels,
                        const std::vector<double>& scale) {
  BlockDifference d;
  // The length comes from `want` alone, so `got` must hold at least as many values.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double g = got[i], w = want[i];
    const bool g_nan = std::isnan(g), w_nan = std::isnan(w);
    if (g_nan || w_nan) {
      if (g_nan != w_nan) {
        if (d.nan_mismatches++ == 0) d.first_nan_mismatch = i;
      } else {
        ++d.nans;
      }
      continue;
    }
    // The equality test gives equal infinities a difference of 0, where subtracting them would
    // give NaN.
    const double diff = g == w ? 0.0 : std::fabs(g - w) / scale[i % channels];
    // A NaN difference compares false with everything, so it is tested separately and recorded as
    // infinite rather than passing unnoticed.
    if (diff > d.worst || std::isnan(diff)) {
      d.worst = std::isnan(diff) ? HUGE_VAL : diff;
      d.worst_index = i;
      d.got = g;
      d.want = w;
    }
  }
  return d;
}

}  // namespace

BlockDifference CompareBlock(const float* got, const std::vector<double>& want, int channels,
                             const std::vector<double>& scale) {
  return Compare(got, want, channels, scale);
}

BlockDifference CompareBlock(const std::vector<double>& got, const std::vector<double>& want,
                             int channels, const std::vector<double>& scale) {
  return Compare(got, want, channels, scale);
}

}  // namespace orlune::reference
