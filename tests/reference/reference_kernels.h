// Building blocks of the tests' reference networks: plain loops over double-precision signals,
// written from the definitions of the operations, sharing no code with the library's networks.
// They are slow on purpose and obvious by construction; they are the oracle, not a fast path.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace orlune::reference {

// A signal over time: `frames` rows of `channels` values, row-major (value [f][c] at f·channels +
// c).
struct Signal {
  int frames = 0;
  int channels = 0;
  std::vector<double> values;

  Signal() = default;
  Signal(int f, int c) : frames(f), channels(c), values(static_cast<std::size_t>(f) * c, 0.0) {}
  double& at(int f, int c) { return values[static_cast<std::size_t>(f) * channels + c]; }
  double at(int f, int c) const { return values[static_cast<std::size_t>(f) * channels + c]; }
};

// Reads `frames` × `channels` floats (row-major) into a signal.
Signal SignalFromFloats(const float* data, int frames, int channels);

// Runs task(i) for i in [0, count) on a few std::threads (at most 8); returns when all are done.
void ParallelTasks(int count, const std::function<void(int)>& task);

// One-dimensional correlation over time with the runtime convolution's parameters: the input
// frames are spread `dilation` apart, `pad_left` and `pad_right` zero frames are added, and
//   y[f] = Σ_j K_j · u[f·stride + j],  kernel stored [taps][in channels][out channels].
// The kernel is not reversed: tap 0 meets the earliest frame of its window.
struct ConvShape {
  int taps;
  int stride;
  int pad_left;
  int pad_right;
  int dilation;
};
inline constexpr ConvShape kConv7Valid{7, 1, 0, 0, 1};
inline constexpr ConvShape kConv3Down2{3, 2, 0, 1, 1};
inline constexpr ConvShape kConv3Same{3, 1, 1, 1, 1};
inline constexpr ConvShape kConvUp2{3, 1, 2, 1, 2};
inline constexpr ConvShape kDense{1, 1, 0, 0, 1};  // a matrix product, one frame per row

// Frames the correlation produces from `input_frames`.
int ConvOutputFrames(int input_frames, ConvShape shape);
// The input frame read by output frame f under tap j, or -1 where the sequence holds a zero frame.
int ConvSourceFrame(int f, int tap, int input_frames, ConvShape shape);
// y = conv(x, kernel), out_channels output channels, accumulated in double.
Signal Conv(const Signal& x, const float* kernel, int out_channels, ConvShape shape);

// Three frames mirrored at each end: x[2], x[1], x[0], x[0] … x[N−1], x[N−1], x[N−2], x[N−3].
// With reflect_about_edge (a deliberate fault for the tests) the edge frame is not repeated:
// x[3], x[2], x[1], x[0] … x[N−1], x[N−2], x[N−3], x[N−4].
Signal MirrorPad3(const Signal& x, bool reflect_about_edge = false);

// max(0, v) that keeps NaN and -0.0, as the networks rectify.
inline double Relu(double v) { return v < 0.0 ? 0.0 : v; }

// The logistic of v as the output stage means it: 1 / (1 + exp(−v)) with exp's argument clamped
// to the single-precision bounds [−87.8, 88.8] first, so that a NaN argument clamps to −87.8 and
// gives 1. Computed with the true exponential in double; the output stage's single-precision
// polynomial stays within 4e-6 relative of it, far below the tests' tolerances.
double ClampedLogistic(double v);

// Largest |got − want| / scale[c] over a [frames][channels] block, with NaN required to appear in
// exactly the same places in both. Reports where the worst difference lies.
struct BlockDifference {
  double worst = 0.0;  // scaled
  std::size_t worst_index = 0;
  double got = 0.0, want = 0.0;
  std::size_t nan_mismatches = 0;
  std::size_t first_nan_mismatch = 0;
  std::size_t nans = 0;  // places where both are NaN
};
BlockDifference CompareBlock(const float* got, const std::vector<double>& want, int channels,
                             const std::vector<double>& scale);
// The same between two reference results.
BlockDifference CompareBlock(const std::vector<double>& got, const std::vector<double>& want,
                             int channels, const std::vector<double>& scale);

}  // namespace orlune::reference
