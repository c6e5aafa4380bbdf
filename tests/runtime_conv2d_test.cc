// runtime_conv2d: the plain path against a double-precision oracle that materialises the
// extended input, the tap-by-tap GEMM path against both, and the four convolution forms against
// their per-frame formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "networks/convolutional/conv_forms.h"
#include "networks/graph_run_options.h"
#include "networks/runtime/runtime_conv2d.h"
#include "networks/runtime/runtime_conv2d_internal.h"
#include "tests/forced_sgemm_kernel.h"
#include "tests/test_device.h"

namespace orlune {
namespace {

using conv_internal::Conv2DShape;

// The first call builds all three devices, whichever one it asks for, and they are never deleted,
// so their threads are not torn down during static destruction. A count other than 1 or 4 gets the
// 15-thread device, so a new pool size needs its own static and its own branch here.
const TestDevice& Pool(int threads) {
  static TestDevice* one = new TestDevice(1);
  static TestDevice* four = new TestDevice(4);
  static TestDevice* fifteen = new TestDevice(15);
  return threads == 1 ? *one : threads == 4 ? *four : *fifteen;
}

// Length of one axis once n samples stand `dilation` apart between their paddings. Two samples at
// dilation 2 with padding 2 and 1 give 2 + 1 * 2 + 1 + 1 = 6. WithOutput and Reference both use
// it, so the output size and the oracle's buffer agree. Expects n >= 1.
int64_t Extended(int64_t n, int64_t pad_lo, int64_t pad_hi, int64_t dilation) {
  return pad_lo + (n - 1) * dilation + 1 + pad_hi;
}

// Counts the window positions that fit entirely. A length of 6 with three taps and stride 1 gives
// (6 - 3) / 1 + 1 = 4. The early 0 matters because integer division truncates towards zero: length
// 5, span 6 and stride 2 would otherwise yield -1 / 2 + 1 = 1, a window that does not exist.
int64_t OutSize(int64_t extended, int64_t k, int64_t k_dilation, int64_t stride) {
  const int64_t span = (k - 1) * k_dilation + 1;
  return extended < span ? 0 : (extended - span) / stride + 1;
}

// Fills out_rows and out_cols the way the caller of runtime_conv2d does.
Conv2DShape WithOutput(Conv2DShape s) {
  // Whatever the argument holds in out_rows and out_cols is overwritten, which is why the shape
  // tables put 0 there.
  s.out_rows = OutSize(Extended(s.in_rows, s.pad_top, s.pad_bottom, s.in_dilation_rows), s.k_rows,
                       s.k_dilation_rows, s.stride_rows);
  s.out_cols = OutSize(Extended(s.in_cols, s.pad_left, s.pad_right, s.in_dilation_cols),
                       s.k_cols, s.k_dilation_cols, s.stride_cols);
  return s;
}

// One-row convolution along the columns.
Conv2DShape Row(int64_t batch, int64_t cols, int64_t channels, int64_t filters, int64_t k,
                int64_t stride, int64_t pad_left, int64_t pad_right, int64_t dilation,
                int64_t k_dilation) {
  // The braces fill Conv2DShape by position, so reordering its fields would change the meaning of
  // this list and of the tables below. `channels` appears twice because with a single group the
  // kernel is as deep as the input.
  return WithOutput({batch, 1, cols, channels, 1, k, channels, filters, 0, 0, 1, stride, 0, 0,
                     pad_left, pad_right, 1, dilation, 1, k_dilation, 1});
}

std::string Describe(const Conv2DShape& s) {
  char text[400];
  // The casts make each argument match %ld whatever type int64_t is. Text beyond the buffer is cut
  // off by snprintf, not written past it.
  std::snprintf(text, sizeof text,
                "batch %ld in %ldx%ldx%ld kernel %ldx%ldx%ldx%ld out %ldx%ld stride %ld,%ld "
                "pad %ld,%ld,%ld,%ld in_dil %ld,%ld k_dil %ld,%ld groups %ld",
                long(s.batch), long(s.in_rows), long(s.in_cols), long(s.in_channels),
                long(s.k_rows), long(s.k_cols), long(s.k_channels), long(s.k_filters),
                long(s.out_rows), long(s.out_cols), long(s.stride_rows), long(s.stride_cols),
                long(s.pad_top), long(s.pad_bottom), long(s.pad_left), long(s.pad_right),
                long(s.in_dilation_rows), long(s.in_dilation_cols), long(s.k_dilation_rows),
                long(s.k_dilation_cols), long(s.groups));
  return text;
}

// The oracle: builds the extended input X explicitly (zeros, then each input value at its
// dilated, padded place) and sums the definition in double. Also returns Σ|term| per output
// for the tolerance.
struct Oracle {
  // Both vectors share the output's layout: batch, row, column, filter. FormReference fills them
  // as frame, channel, which is the same order for one batch and one row.
  std::vector<double> value, magnitude;
};

// Materialising the padding and the input dilation as real zeros leaves only stride and kernel
// dilation for the summing loops. Input is laid out batch, row, column, channel, and the kernel
// row, column, channel, filter.
Oracle Reference(const Conv2DShape& s, const std::vector<float>& input,
                 const std::vector<float>& kernel) {
  const int64_t er = Extended(s.in_rows, s.pad_top, s.pad_bottom, s.in_dilation_rows);
  const int64_t ec = Extended(s.in_cols, s.pad_left, s.pad_right, s.in_dilation_cols);
  // Padding and dilation gaps are never written afterwards, so they rely on this zero fill.
  std::vector<double> X(static_cast<size_t>(s.batch * er * ec * s.in_channels), 0.0);
  for (int64_t b = 0; b < s.batch; ++b)
    for (int64_t r = 0; r < s.in_rows; ++r)
      for (int64_t c = 0; c < s.in_cols; ++c)
        for (int64_t ch = 0; ch < s.in_channels; ++ch) {
          // With padding 2 and dilation 2, input columns 0 and 1 land at extended columns 2 and 4.
          const int64_t xr = s.pad_top + r * s.in_dilation_rows;
          const int64_t xc = s.pad_left + c * s.in_dilation_cols;
          X[((b * er + xr) * ec + xc) * s.in_channels + ch] =
              input[((b * s.in_rows + r) * s.in_cols + c) * s.in_channels + ch];
        }
  // Exact only when k_filters is a multiple of groups, so each shape in these tests keeps to that.
  const int64_t per_group = s.k_filters / s.groups;
  Oracle o;
  o.value.assign(static_cast<size_t>(s.batch * s.out_rows * s.out_cols * s.k_filters), 0.0);
  o.magnitude = o.value;
  for (int64_t p = 0; p < s.batch; ++p)
    for (int64_t y = 0; y < s.out_rows; ++y)
      for (int64_t x = 0; x < s.out_cols; ++x)
        for (int64_t f = 0; f < s.k_filters; ++f) {
          // Filters are split into consecutive blocks, one per group. With 4 filters in 2 groups,
          // per_group is 2 and filters 2 and 3 belong to group 1, which with three kernel channels
          // reads input channels 3 to 5.
          const int64_t g = f / per_group;
          double sum = 0.0, mag = 0.0;
          for (int64_t i = 0; i < s.k_rows; ++i)
            for (int64_t j = 0; j < s.k_cols; ++j)
              for (int64_t c = 0; c < s.k_channels; ++c) {
                // The kernel is applied unflipped: tap 0 meets the lowest position of the window
                // and later taps move upwards by the kernel dilation.
                const int64_t xr = y * s.stride_rows + i * s.k_dilation_rows;
                const int64_t xc = x * s.stride_cols + j * s.k_dilation_cols;
                // A tap beyond the extended input adds nothing, and the test also keeps the index
                // within X.
                if (xr >= er || xc >= ec) continue;
                const double term =
                    X[((p * er + xr) * ec + xc) * s.in_channels + g * s.k_channels + c] *
                    kernel[((i * s.k_cols + j) * s.k_channels + c) * s.k_filters + f];
                sum += term;
                mag += std::fabs(term);
              }
          const size_t at = static_cast<size_t>(((p * s.out_rows + y) * s.out_cols + x) *
                                                    s.k_filters + f);
          o.value[at] = sum;
          o.magnitude[at] = mag;
        }
  return o;
}

// Successive calls on one generator continue its sequence, so the order in which input and kernel
// are drawn is part of what a seed reproduces.
std::vector<float> Random(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

constexpr int kGuard = 67;
// Exactly representable in float, so the guard can be compared for equality, and far larger in
// size than the sums these tests produce.
constexpr float kSentinel = -12345.5f;

// Runs `conv` on an output filled with NaN and followed by sentinel floats, and checks every
// value against the oracle within float rounding of a sum of that many terms.
void ExpectMatches(const std::string& what, const Conv2DShape& s, const Oracle& want,
                   const std::function<void(float*)>& conv) {
  const size_t count = want.value.size();
  // An element the convolution never writes stays NaN and fails the comparison below.
  std::vector<float> out(count + kGuard, std::nanf(""));
  std::fill(out.begin() + count, out.end(), kSentinel);
  conv(out.data());
  // Products summed into one output, plus one for slack.
  const double terms = static_cast<double>(s.k_rows * s.k_cols * s.k_channels) + 1.0;
  int failures = 0;
  for (size_t i = 0; i < count && failures < 5; ++i) {
    // Float rounding grows with the number of terms and with the sum of their absolute values, not
    // with the result, which may cancel to almost nothing. Three taps over 5 channels give 16
    // terms, hence 2 * 16 * 1.2e-7 = 3.84e-6 times the magnitude. The 1e-30 keeps the bound above
    // zero where an output sees only padding and its magnitude is 0.
    const double tol = 2.0 * terms * 1.2e-7 * want.magnitude[i] + 1e-30;
    // Written as a negated <= so that NaN fails: comparisons with NaN are false, and a plain >
    // would let it through.
    if (!(std::fabs(out[i] - want.value[i]) <= tol)) {
      ADD_FAILURE() << what << ": " << Describe(s) << "\n  at " << i << " got " << out[i]
                    << " want " << want.value[i] << " tol " << tol;
      ++failures;
    }
  }
  for (size_t i = count; i < out.size(); ++i) {
    // A failed ASSERT leaves only this function, so the caller carries on with its remaining
    // paths.
    ASSERT_EQ(out[i], kSentinel) << what << ": wrote past the output, " << Describe(s);
  }
}

// Random input and kernel for `s`, and the oracle's answer for them.
struct Operands {
  std::vector<float> input, kernel;
  Oracle want;
};

Operands RandomOperands(const Conv2DShape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  Operands o;
  o.input = Random(static_cast<size_t>(s.batch * s.in_rows * s.in_cols * s.in_channels), rng);
  o.kernel = Random(static_cast<size_t>(s.k_rows * s.k_cols * s.k_channels * s.k_filters), rng);
  o.want = Reference(s, o.input, o.kernel);
  return o;
}

void CheckAllPaths(const Conv2DShape& s, uint32_t seed) {
  const Operands operands = RandomOperands(s, seed);
  const std::vector<float>& input = operands.input;
  const std::vector<float>& kernel = operands.kernel;
  const Oracle& want = operands.want;
  for (SgemmKernel k : RunnableSgemmKernels()) {
    ForcedSgemmKernel force(k);
    const std::string kernel_name = std::string(" [") + SgemmKernelEntryFor(k).name + "]";
    for (int threads : {1, 4, 15}) {
      const TestDevice& d = Pool(threads);
      const std::string t = " (" + std::to_string(threads) + " threads)" + kernel_name;
      ExpectMatches("plain" + t, s, want, [&](float* out) {
        conv_internal::Conv2DPlain(d.device, out, input.data(), kernel.data(), s);
      });
      ExpectMatches("runtime_conv2d" + t, s, want, [&](float* out) {
        runtime_conv2d(&d.options, out, input.data(), kernel.data(), s.batch, s.in_rows,
                       s.in_cols, s.in_channels, s.k_rows, s.k_cols, s.k_channels, s.k_filters,
                       s.out_rows, s.out_cols, s.stride_rows, s.stride_cols, s.pad_top,
                       s.pad_bottom, s.pad_left, s.pad_right, s.in_dilation_rows,
                       s.in_dilation_cols, s.k_dilation_rows, s.k_dilation_cols, s.groups);
      });
    }
    if (!conv_internal::TapGemmApplies(s)) continue;
    // Forced grids put tile edges inside the rows that some taps skip and at odd column offsets.
    const int64_t grids[][2] = {{1, 1}, {2, 1}, {1, 3}, {3, 2}, {7, 5}, {1000, 1}};
    for (const auto& g : grids) {
      ExpectMatches("tap gemm grid " + std::to_string(g[0]) + "x" + std::to_string(g[1]) +
                        kernel_name,
                    s, want, [&](float* out) {
                      conv_internal::Conv2DTapGemm(Pool(4).device, out, input.data(),
                                                   kernel.data(), s, g[0], g[1]);
                    });
    }
  }
}

TEST(RuntimeConv2DTest, MissingDeviceAborts) {
  // In this style the child process re-runs the test binary up to the death test instead of
  // continuing from a bare fork, which matters once device pools have started threads in this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GraphRunOptions options;  // no device attached
  float x[2] = {1, 2}, k[3] = {1, 1, 1}, y[4];
  // The arguments are those of DilatedInputExample, a valid convolution, so the absent device is
  // the only thing left to stop the call. The ^ and $ anchors pin the whole of the error output,
  // and the parentheses are escaped because the text is a regular expression.
  EXPECT_DEATH(runtime_conv2d(&options, y, x, k, 1, 1, 2, 1, 1, 3, 1, 1, 1, 4, 1, 1, 0, 0, 2, 1,
                              1, 2, 1, 1, 1),
               "^tensorflow/compiler/xla/service/cpu/runtime_conv2d:37 Failed "
               "XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool\\(\\) != nullptr\n$");
  // The reference entry must stop at the same check. Here the pattern only has to occur somewhere
  // in the output.
  EXPECT_DEATH(runtime_conv2d_reference(&options, y, x, k, 1, 1, 2, 1, 1, 3, 1, 1, 1, 4, 1, 1, 0,
                                        0, 2, 1, 1, 2, 1, 1, 1),
               "runtime_conv2d:37 Failed XLA_LIGHTWEIGHT_QCHECK");
}

// The dilated example: x0, x1 spread to x0 0 x1, two zeros before, one after.
TEST(RuntimeConv2DTest, DilatedInputExample) {
  // The extended input is 0 0 2 0 3 0. Sliding 5, 7, 11 over it gives 11 * 2 = 22, 7 * 2 = 14, 5 *
  // 2 + 11 * 3 = 43 and 7 * 3 = 21. Small integers are exact in float, so the results are compared
  // for equality.
  const float x[2] = {2, 3}, k[3] = {5, 7, 11};
  const float want[4] = {11 * 2, 7 * 2, 5 * 2 + 11 * 3, 7 * 3};
  for (bool plain : {false, true}) {
    float y[4] = {-1, -1, -1, -1};
    (plain ? runtime_conv2d_reference : runtime_conv2d)(&Pool(4).options, y, x, k, 1, 1, 2, 1, 1,
                                                        3, 1, 1, 1, 4, 1, 1, 0, 0, 2, 1, 1, 2, 1,
                                                        1, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], want[i]) << "plain " << plain << " at " << i;
  }
}

TEST(RuntimeConv2DTest, OneRowShapesAllPathsMatchOracle) {
  struct Case {
    const char* name;
    Conv2DShape shape;
  };
  const Case cases[] = {
      {"valid 7 taps", Row(1, 23, 5, 7, 7, 1, 0, 0, 1, 1)},
      {"down 2", Row(1, 18, 9, 13, 3, 2, 0, 1, 1, 1)},
      {"same 3", Row(1, 17, 6, 11, 3, 1, 1, 1, 1, 1)},
      {"up 2", Row(1, 9, 7, 5, 3, 1, 2, 1, 2, 1)},
      {"up 2 one frame", Row(1, 1, 3, 4, 3, 1, 2, 1, 2, 1)},
      {"batch 3 same", Row(3, 11, 4, 9, 3, 1, 1, 1, 1, 1)},
      {"stride 3 dil 3 kdil 2", Row(2, 13, 5, 6, 4, 3, 2, 3, 3, 2)},
      {"stride 2 dil 2 (one phase)", Row(1, 10, 3, 7, 5, 2, 1, 2, 2, 1)},
      {"stride 2 dil 3 (three phases)", Row(1, 12, 4, 5, 3, 2, 2, 2, 3, 1)},
      {"padding wider than kernel", Row(1, 4, 3, 5, 3, 1, 5, 6, 1, 1)},
      {"kernel wider than input", Row(1, 3, 2, 3, 6, 1, 4, 4, 1, 1)},
      {"16 taps kdil 3", Row(1, 40, 3, 4, 16, 1, 20, 20, 1, 3)},
      {"wide channels", Row(1, 37, 67, 45, 3, 1, 1, 1, 1, 1)},
      // At 15 threads a small call of 17 tiles of 16 frames, retiled as 15 of 18.
      {"small call, one tile per thread", Row(1, 260, 2, 3, 3, 1, 1, 1, 1, 1)},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckAllPaths(c.shape, seed++);
  }
  // Fewer output columns than the input allows: the caller's count is the one written.
  Conv2DShape truncated = Row(1, 20, 3, 4, 3, 1, 1, 1, 1, 1);
  truncated.out_cols = 12;
  CheckAllPaths(truncated, 99);
}

// Where the last round of tiles would leave threads waiting, its tiles run as pieces: by 16-column
// panels first, then by row blocks, including pieces that hold an edge row, pieces of a second
// phase or image, and pieces left empty by a short last tile; and whole where pieces gain nothing.
TEST(RuntimeConv2DTest, TapGemmLastRoundPiecesMatchOracle) {
  struct Case {
    const char* name;
    Conv2DShape shape;
    int threads;
    int64_t row_tiles, col_tiles;  // 0: the cost model's grid
    int64_t items;                 // tiles run whole, then the pieces of the cut ones
  };
  const Case cases[] = {
      {"5 tiles on 4 threads, the last in 4 column pieces", Row(1, 23, 5, 100, 7, 1, 0, 0, 1, 1),
       4, 5, 1, 4 + 4},
      {"the last tile in 2 row pieces, one with the edge row", Row(1, 40, 6, 11, 3, 1, 1, 1, 1, 1),
       4, 5, 1, 4 + 2},
      {"two phases in 3 images, column pieces", Row(3, 9, 7, 20, 3, 1, 2, 1, 2, 1), 4, 3, 1,
       8 + 2},
      {"a short last tile leaves a piece empty", Row(8, 21, 4, 10, 3, 1, 1, 1, 1, 1), 15, 2, 1,
       15 + 3},
      {"11 tiles left on 15 threads, each in 4 column pieces",
       Row(2, 52, 3, 64, 3, 1, 1, 1, 1, 1), 15, 13, 1, 15 + 11 * 4},
      {"11 tiles left on 15 threads, each in 2 column x 2 row pieces",
       Row(2, 130, 3, 32, 3, 1, 1, 1, 1, 1), 15, 13, 1, 15 + 11 * 4},
      {"13 tiles left, whose 6 pieces of 3 panels would end no sooner, run whole",
       Row(2, 210, 3, 48, 3, 1, 1, 1, 1, 1), 15, 14, 1, 28},
      {"the second network's Conv3Same at 15 threads", Row(1, 200, 256, 256, 3, 1, 1, 1, 1, 1),
       15, 0, 0, 45 + 3 * 5},
  };
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(conv_internal::TapGemmWorkItems(c.shape, c.threads, c.row_tiles, c.col_tiles),
              c.items);
    const Conv2DShape& s = c.shape;
    const Operands o = RandomOperands(s, seed++);
    for (SgemmKernel k : RunnableSgemmKernels()) {
      ForcedSgemmKernel force(k);
      ExpectMatches(std::string("pieces [") + SgemmKernelEntryFor(k).name + "]", s, o.want,
                    [&](float* out) {
                      conv_internal::Conv2DTapGemm(Pool(c.threads).device, out, o.input.data(),
                                                   o.kernel.data(), s, c.row_tiles,
                                                   c.col_tiles);
                    });
    }
  }
}

TEST(RuntimeConv2DTest, GeneralShapesPlainPathMatchesOracle) {
  struct Case {
    const char* name;
    Conv2DShape shape;
  };
  // In the first entry the rows extend to 1 + 4 * 2 + 1 + 0 = 10, and two taps at stride 2 give 5
  // output rows. The columns extend to 9, the dilated kernel spans 5, and 5 columns result.
  // Grouped entries need in_channels = k_channels * groups and filters divisible by groups, such
  // as 6 = 3 * 2 with 4 filters.
  const Case cases[] = {
      {"2-D everything", WithOutput({3, 5, 6, 3, 2, 3, 3, 4, 0, 0, 2, 1, 1, 0, 2, 1, 2, 1, 1, 2,
                                     1})},
      {"rows with a 1-D kernel", WithOutput({2, 4, 9, 5, 1, 3, 5, 6, 0, 0, 1, 1, 0, 0, 1, 1, 1,
                                             1, 1, 1, 1})},
      {"row dilation and padding", WithOutput({1, 3, 4, 2, 3, 2, 2, 3, 0, 0, 1, 2, 2, 3, 0, 1, 3,
                                               2, 2, 1, 1})},
      {"two groups", WithOutput({2, 3, 5, 6, 2, 2, 3, 4, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1,
                                 2})},
      {"three groups strided", WithOutput({1, 4, 7, 9, 2, 3, 3, 6, 0, 0, 2, 2, 0, 1, 1, 1, 1, 2,
                                           1, 1, 3})},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckAllPaths(c.shape, seed++);
  }
}

TEST(RuntimeConv2DTest, RandomShapesMatchOracle) {
  // The fixed seed repeats the same shapes on each run with one standard library.
  // uniform_int_distribution is not specified bit for bit, so another library may draw different
  // ones.
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int checked = 0;
  while (checked < 40) {
    // Three of every four accepted shapes have a single row. The choice hangs on `checked`, so a
    // rejected draw is retried with the same kind and the mix holds.
    const bool one_row = checked % 4 != 3;
    Conv2DShape s{};
    s.batch = pick(1, 2);
    s.in_rows = one_row ? 1 : pick(1, 4);
    s.k_rows = one_row ? 1 : pick(1, 3);
    s.in_cols = pick(1, 19);
    s.k_cols = pick(1, 6);
    s.groups = one_row ? 1 : pick(1, 2);
    s.k_channels = pick(1, 9);
    // Derived from the group count, as is k_filters below, so both divide evenly by construction.
    s.in_channels = s.k_channels * s.groups;
    s.k_filters = pick(1, 10) * s.groups;
    s.stride_rows = pick(1, 2);
    s.stride_cols = pick(1, 3);
    // With one input row, one kernel row and no vertical padding there is exactly one output row,
    // whatever the row stride and dilations drawn below.
    s.pad_top = one_row ? 0 : pick(0, 2);
    s.pad_bottom = one_row ? 0 : pick(0, 2);
    s.pad_left = pick(0, 4);
    s.pad_right = pick(0, 4);
    s.in_dilation_rows = pick(1, 2);
    s.in_dilation_cols = pick(1, 3);
    s.k_dilation_rows = pick(1, 2);
    s.k_dilation_cols = pick(1, 2);
    s = WithOutput(s);
    // A kernel wider than the extended input has no output, for instance six taps over one
    // unpadded column. Such a draw is dropped without counting, so the loop still ends with 40
    // checked shapes.
    if (s.out_rows <= 0 || s.out_cols <= 0) continue;
    SCOPED_TRACE("random case " + std::to_string(checked));
    CheckAllPaths(s, static_cast<uint32_t>(checked));
    ++checked;
  }
}

// Host threads may share one device; each call keeps its own plan and tiles.
TEST(RuntimeConv2DTest, ConcurrentCallersOnOneDevice) {
  const Conv2DShape shapes[] = {Row(1, 40, 24, 36, 3, 1, 1, 1, 1, 1), Row(1, 30, 17, 20, 3, 2, 0, 1, 1, 1),
                                Row(1, 21, 9, 31, 3, 1, 2, 1, 2, 1), Row(2, 25, 13, 7, 7, 1, 0, 0, 1, 1)};
  constexpr int kCallsPerThread = 20;
  // Each caller thread works on its own Job, so only the device is shared between them.
  struct Job {
    Conv2DShape shape;
    std::vector<float> input, kernel, output;
    Oracle want;
  };
  std::vector<Job> jobs;
  std::mt19937 rng(77);
  for (const Conv2DShape& s : shapes) {
    // Elements of a braced list are evaluated left to right, so the input is drawn before the
    // kernel. Both sizes leave out the row counts, which are 1 for shapes made by Row.
    Job j{s, Random(static_cast<size_t>(s.batch * s.in_cols * s.in_channels), rng),
          Random(static_cast<size_t>(s.k_cols * s.k_channels * s.k_filters), rng), {}, {}};
    j.want = Reference(s, j.input, j.kernel);
    jobs.push_back(std::move(j));
  }
  const TestDevice& d = Pool(4);
  // One counter per caller, so no lock is needed. Both this vector and `jobs` have their final
  // size before the first thread starts, which keeps the references inside the threads valid.
  std::vector<int> bad(jobs.size(), 0);
  std::vector<std::thread> callers;
  for (size_t t = 0; t < jobs.size(); ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running. The
    // rest is captured by reference and outlives the threads, which are joined below.
    callers.emplace_back([&, t] {
      Job& j = jobs[t];
      const Conv2DShape& s = j.shape;
      for (int call = 0; call < kCallsPerThread; ++call) {
        // Refilled for each call, so a value left by the previous call cannot pass for a fresh
        // one.
        j.output.assign(j.want.value.size(), std::nanf(""));
        runtime_conv2d(&d.options, j.output.data(), j.input.data(), j.kernel.data(), s.batch,
                       s.in_rows, s.in_cols, s.in_channels, s.k_rows, s.k_cols, s.k_channels,
                       s.k_filters, s.out_rows, s.out_cols, s.stride_rows, s.stride_cols,
                       s.pad_top, s.pad_bottom, s.pad_left, s.pad_right, s.in_dilation_rows,
                       s.in_dilation_cols, s.k_dilation_rows, s.k_dilation_cols, s.groups);
        for (size_t i = 0; i < j.output.size(); ++i) {
          // The same kind of bound as in ExpectMatches, without k_rows because it is 1 here.
          const double tol = 2e-7 * (s.k_cols * s.k_channels + 1) * j.want.magnitude[i] + 1e-30;
          if (!(std::fabs(j.output[i] - j.want.value[i]) <= tol)) ++bad[t];
        }
      }
    });
  }
  // The counters are read only after the joins, which order the callers' writes before the checks.
  for (std::thread& c : callers) c.join();
  for (size_t t = 0; t < jobs.size(); ++t) {
    EXPECT_EQ(bad[t], 0) << "wrong values from caller " << t << ": " << Describe(jobs[t].shape);
  }
}

// ---------------------------------------------------------------------------------------------
// The forms.

using Form = void (*)(const GraphRunOptions*, float*, const float*, const float*, int64_t,
                      int64_t, int64_t);

// Describes a form by functions of the frame index, so that one loop in FormReference can evaluate
// any of them without going through Conv2DShape.
struct FormInfo {
  const char* name;
  Form form;
  int64_t taps;
  int64_t (*out_frames)(int64_t);
  // Which input frame tap j reads for output frame f (may lie outside the signal).
  int64_t (*source)(int64_t f, int64_t j);
  // False when tap j takes no part in output frame f, as opposed to reading a frame outside the
  // signal. For ConvUp2, frame 4 uses taps 0 and 2 on input frames 1 and 2, while frame 5 uses
  // only tap 1 on input frame 2.
  bool (*reads)(int64_t f, int64_t j);
};

// The tests below refer to entries by position, 0 to 3, so a new form belongs at the end.
const FormInfo kForms[] = {
    {"Conv7Valid", Conv7Valid, 7, [](int64_t n) { return n - 6; },
     [](int64_t f, int64_t j) { return f + j; }, [](int64_t, int64_t) { return true; }},
    {"Conv3Down2", Conv3Down2, 3, [](int64_t n) { return n / 2; },
     [](int64_t f, int64_t j) { return 2 * f + j; }, [](int64_t, int64_t) { return true; }},
    {"Conv3Same", Conv3Same, 3, [](int64_t n) { return n; },
     [](int64_t f, int64_t j) { return f + j - 1; }, [](int64_t, int64_t) { return true; }},
    // y[2v] = K0·x[v-1] + K2·x[v], y[2v+1] = K1·x[v].
    {"ConvUp2", ConvUp2, 3, [](int64_t n) { return 2 * n; },
     [](int64_t f, int64_t j) { return f % 2 == 0 ? f / 2 + j / 2 - 1 : f / 2; },
     [](int64_t f, int64_t j) { return (f % 2 == 0) == (j != 1); }},
};

// y[f] from the form's own per-frame formula, in double.
Oracle FormReference(const FormInfo& form, int64_t n, int64_t cin, int64_t cout,
                     const std::vector<float>& x, const std::vector<float>& k) {
  const int64_t frames = form.out_frames(n);
  Oracle o;
  o.value.assign(static_cast<size_t>(frames * cout), 0.0);
  o.magnitude = o.value;
  for (int64_t f = 0; f < frames; ++f)
    for (int64_t j = 0; j < form.taps; ++j) {
      if (!form.reads(f, j)) continue;
      const int64_t src = form.source(f, j);
      // Frames outside the signal count as zeros. Conv3Same reaches frame -1 from output frame 0
      // with tap 0.
      if (src < 0 || src >= n) continue;
      for (int64_t o_ch = 0; o_ch < cout; ++o_ch)
        for (int64_t c = 0; c < cin; ++c) {
          // The cast makes the product itself double, not just the running sum.
          const double term = double(x[src * cin + c]) * k[(j * cin + c) * cout + o_ch];
          o.value[f * cout + o_ch] += term;
          o.magnitude[f * cout + o_ch] += std::fabs(term);
        }
    }
  return o;
}

// States each form as a general convolution. Names not matched above the last line fall through to
// the ConvUp2 shape, so a new form needs its own line. For ConvUp2 with 250 frames the extended
// length is 2 + 249 * 2 + 1 + 1 = 502, and three taps leave 500 = 2 * 250 outputs.
Conv2DShape FormShape(const FormInfo& form, int64_t n, int64_t cin, int64_t cout) {
  const std::string name = form.name;
  if (name == "Conv7Valid") return Row(1, n, cin, cout, 7, 1, 0, 0, 1, 1);
  if (name == "Conv3Down2") return Row(1, n, cin, cout, 3, 2, 0, 1, 1, 1);
  if (name == "Conv3Same") return Row(1, n, cin, cout, 3, 1, 1, 1, 1, 1);
  return Row(1, n, cin, cout, 3, 1, 2, 1, 2, 1);
}

TEST(ConvFormsTest, MatchTheirFormulas) {
  struct Case {
    int form;  // index into kForms
    int64_t frames, in_channels, out_channels;
  };
  const Case cases[] = {
      // smallest meaningful sizes, then odd ones, then sizes the networks use
      {0, 7, 3, 2},     {0, 8, 5, 3},     {0, 31, 17, 6},   {0, 1006, 64, 6},
      {1, 2, 3, 2},     {1, 4, 2, 5},     {1, 30, 19, 7},   {1, 500, 256, 256},
      {2, 1, 2, 3},     {2, 2, 3, 2},     {2, 29, 13, 11},  {2, 250, 64, 64},
      {2, 200, 256, 256}, {3, 1, 2, 3},   {3, 2, 3, 4},     {3, 27, 9, 14},
      {3, 250, 256, 128},
  };
  uint32_t seed = 500;
  for (const Case& c : cases) {
    const FormInfo& form = kForms[c.form];
    const Conv2DShape shape = FormShape(form, c.frames, c.in_channels, c.out_channels);
    // Ties the two descriptions of a form together: the general shape from FormShape and the frame
    // count from kForms.
    ASSERT_EQ(shape.out_cols, form.out_frames(c.frames)) << form.name;
    // The value checks below cannot tell one path from another, so this line is what notices when
    // a form's shape no longer qualifies for the tap path.
    EXPECT_TRUE(conv_internal::TapGemmApplies(shape)) << form.name << " takes the plain path";
    std::mt19937 rng(seed++);
    const auto x = Random(static_cast<size_t>(c.frames * c.in_channels), rng);
    const auto k = Random(static_cast<size_t>(form.taps * c.in_channels * c.out_channels), rng);
    const Oracle want = FormReference(form, c.frames, c.in_channels, c.out_channels, x, k);
    for (int threads : {1, 15}) {
      ExpectMatches(std::string(form.name) + " " + std::to_string(c.frames) + " frames, " +
                        std::to_string(threads) + " threads",
                    shape, want, [&](float* y) {
                      form.form(&Pool(threads).options, y, x.data(), k.data(), c.frames,
                                c.in_channels, c.out_channels);
                    });
    }
  }
}

// Exact small-integer cases: which tap meets which input frame.
TEST(ConvFormsTest, TapPlacement) {
  // One expected product: kernel tap `tap` applied to input frame `frame`.
  struct Term {
    int tap, frame;
  };
  struct Case {
    const char* what;
    int form;
    int64_t frames;
    std::vector<int> nonzero;               // input frames that hold values
    std::vector<std::vector<Term>> expect;  // per output frame
  };
  // A lone nonzero frame shows where each tap lands. In the second entry, input frame 2 reaches
  // output frame 4 through tap 2, frame 5 through tap 1 and frame 6 through tap 0. An empty list
  // demands an output of exactly zero.
  const Case cases[] = {
      {"Conv3Same single frame", 2, 7, {3}, {{}, {}, {{2, 3}}, {{1, 3}}, {{0, 3}}, {}, {}}},
      {"ConvUp2 single frame", 3, 4, {2}, {{}, {}, {}, {}, {{2, 2}}, {{1, 2}}, {{0, 2}}, {}}},
      {"ConvUp2 one frame", 3, 1, {0}, {{{2, 0}}, {{1, 0}}}},
      {"Conv3Down2 four frames", 1, 4, {0, 1, 2, 3}, {{{0, 0}, {1, 1}, {2, 2}}, {{0, 2}, {1, 3}}}},
      {"Conv7Valid windows", 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}},
        {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}},
        {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}},
        {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}, {6, 9}}}},
  };
  constexpr int64_t cin = 2, cout = 3;
  for (const Case& c : cases) {
    const FormInfo& form = kForms[c.form];
    std::vector<float> x(static_cast<size_t>(c.frames * cin), 0.0f);
    for (int f : c.nonzero)
      for (int ch = 0; ch < cin; ++ch) x[f * cin + ch] = float(1 + f * cin + ch);
    std::vector<float> k(static_cast<size_t>(form.taps * cin * cout));
    // Yields -3 to 3, then 5 to 11, then 13 to 19 and so on, so no two weights are equal and a
    // swapped tap or channel shows in the result. The sums stay small integers, exact in float in
    // any order of addition.
    for (size_t i = 0; i < k.size(); ++i) k[i] = float(int(i % 7) - 3 + int(i / 7) * 8);
    for (int threads : {1, 4}) {
      // The length comes from the expectation table, so each entry must list all the frames its
      // form writes, empty ones included.
      std::vector<float> y(c.expect.size() * cout, std::nanf(""));
      form.form(&Pool(threads).options, y.data(), x.data(), k.data(), c.frames, cin, cout);
      for (size_t f = 0; f < c.expect.size(); ++f)
        for (int64_t o = 0; o < cout; ++o) {
          float want = 0.0f;
          for (const Term& t : c.expect[f])
            for (int64_t ch = 0; ch < cin; ++ch)
              want += x[t.frame * cin + ch] * k[(t.tap * cin + ch) * cout + o];
          EXPECT_EQ(y[f * cout + o], want) << c.what << ", frame " << f << " channel " << o;
        }
    }
  }
}

}  // namespace
}  // namespace orlune
