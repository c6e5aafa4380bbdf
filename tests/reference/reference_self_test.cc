// The oracle's own building blocks, on cases small enough to work out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/reference/cnn_reference.h"
#include "tests/reference/reference_kernels.h"

namespace orlune::reference {
namespace {

Signal Frames(std::vector<std::vector<double>> rows) {
  Signal s(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (int f = 0; f < s.frames; ++f) {
    for (int c = 0; c < s.channels; ++c) s.at(f, c) = rows[f][c];
  }
  return s;
}

void ExpectFrames(const Signal& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.frames, static_cast<int>(want.size()));
  for (int f = 0; f < got.frames; ++f) {
    for (int c = 0; c < got.channels; ++c) EXPECT_EQ(got.at(f, c), want[f][c]) << f << "," << c;
  }
}

// Two input channels, one output channel; tap j, channel c weighs 10^(2j + c) so that every
// term of a sum can be read off its digits. Kernel layout [tap][in][out].
std::vector<float> DigitKernel(int taps) {
  std::vector<float> k;
  for (int j = 0; j < taps; ++j) {
    for (int c = 0; c < 2; ++c) k.push_back(static_cast<float>(std::pow(10.0, 2 * j + c)));
  }
  return k;
}

TEST(ReferenceConvTest, FormsOnHandWorkedFrames) {
  const std::vector<float> k3 = DigitKernel(3);
  // Frames a = (1, 2), b = (3, 4), c = (5, 6), d = (7, 8); K_j·v = v0·100^j + v1·10·100^j.
  const Signal abcd = Frames({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  const double a = 1 + 20, b = 3 + 40, c = 5 + 60, d = 7 + 80;  // K_0 of each frame
  // Conv3Down2: K0·a + K1·b + K2·c, then K0·c + K1·d (the zero frame past the end).
  ExpectFrames(Conv(abcd, k3.data(), 1, kConv3Down2), {{a + 100 * b + 10000 * c}, {c + 100 * d}});
  // Conv3Same: y[f] = K0·x[f−1] + K1·x[f] + K2·x[f+1].
  ExpectFrames(
      Conv(abcd, k3.data(), 1, kConv3Same),
      {{100 * a + 10000 * b}, {a + 100 * b + 10000 * c}, {b + 100 * c + 10000 * d}, {c + 100 * d}});
  // ConvUp2 on two frames: y[0] = K2·x0, y[1] = K1·x0, y[2] = K0·x0 + K2·x1, y[3] = K1·x1.
  const Signal ab = Frames({{1, 2}, {3, 4}});
  ExpectFrames(Conv(ab, k3.data(), 1, kConvUp2),
               {{10000 * a}, {100 * a}, {a + 10000 * b}, {100 * b}});
  // Conv7Valid on the mirror-padded a, b, c, d: four frames out, the first reading c, b, a, a, b,
  // c, d under taps 0 to 6. One channel, tap j weighing 10^j (exact in single precision).
  const Signal ten = MirrorPad3(Frames({{1}, {2}, {3}, {4}}));
  std::vector<float> k7;
  for (int j = 0; j < 7; ++j) k7.push_back(static_cast<float>(std::pow(10.0, j)));
  ExpectFrames(Conv(ten, k7.data(), 1, kConv7Valid), {{4321123}, {4432112}, {3443211}, {2344321}});
}

// Sizes that cross the frame tiles and channel blocks, against the definition written inline.
TEST(ReferenceConvTest, TiledSumsEqualTheDefinition) {
  const int frames = 37, in = 3, out = 300;
  Signal x(frames, in);
  for (std::size_t i = 0; i < x.values.size(); ++i) x.values[i] = std::sin(0.7 * i) + 0.1 * i;
  for (const ConvShape shape : {kConv3Same, kConvUp2, kConv3Down2}) {
    std::vector<float> k(3 * in * out);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<float>(std::cos(1.3 * i));
    const Signal y = Conv(x, k.data(), out, shape);
    const int n_out = shape.dilation == 2 ? 2 * frames : shape.stride == 2 ? frames / 2 : frames;
    ASSERT_EQ(y.frames, n_out);
    // The zero-inserted, padded sequence u, written out.
    std::vector<int> u(shape.pad_left, -1);
    for (int i = 0; i < frames; ++i) {
      u.push_back(i);
      if (i + 1 < frames) u.insert(u.end(), shape.dilation - 1, -1);
    }
    u.insert(u.end(), shape.pad_right, -1);
    for (int f = 0; f < n_out; ++f) {
      for (int o = 0; o < out; ++o) {
        double want = 0;
        for (int j = 0; j < 3; ++j) {
          const int src = u[f * shape.stride + j];
          if (src < 0) continue;
          for (int c = 0; c < in; ++c) want += x.at(src, c) * k[(j * in + c) * out + o];
        }
        ASSERT_NEAR(y.at(f, o), want, 1e-12) << f << "," << o << " dilation " << shape.dilation;
      }
    }
  }
}

TEST(ReferenceConvTest, NaNSpreadsToEveryOutputItReaches) {
  Signal x(5, 1);
  x.at(2, 0) = std::numeric_limits<double>::quiet_NaN();
  const float k[3] = {1, 1, 1};
  const Signal y = Conv(x, k, 1, kConv3Same);
  for (int f = 0; f < 5; ++f) EXPECT_EQ(std::isnan(y.at(f, 0)), f >= 1 && f <= 3) << f;
}

TEST(ReferenceMirrorTest, RepeatsTheEdgeFrame) {
  const Signal abcd = Frames({{1, -1}, {2, -2}, {3, -3}, {4, -4}});
  // a, b, c, d → c, b, a, a, b, c, d, d, c, b
  ExpectFrames(
      MirrorPad3(abcd),
      {{3, -3}, {2, -2}, {1, -1}, {1, -1}, {2, -2}, {3, -3}, {4, -4}, {4, -4}, {3, -3}, {2, -2}});
  // The deliberate fault reflects about the edge: d, c, b, a, b, c, d, c, b, a.
  ExpectFrames(
      MirrorPad3(abcd, true),
      {{4, -4}, {3, -3}, {2, -2}, {1, -1}, {2, -2}, {3, -3}, {4, -4}, {3, -3}, {2, -2}, {1, -1}});
}

TEST(ReferenceLogisticTest, ClampsLikeTheOutputStage) {
  EXPECT_EQ(ClampedLogistic(0.0), 0.5);
  EXPECT_NEAR(ClampedLogistic(2.0), 1.0 / (1.0 + std::exp(-2.0)), 1e-15);
  EXPECT_EQ(ClampedLogistic(std::numeric_limits<double>::quiet_NaN()), 1.0);  // NaN clamps to −87.8
  EXPECT_EQ(ClampedLogistic(HUGE_VAL), 1.0);
  EXPECT_LT(ClampedLogistic(-HUGE_VAL), 1e-38);
  EXPECT_LT(ClampedLogistic(-1000.0), 1e-38);
}

TEST(ReferenceWeightMapTest, TablesAreConsistent) { EXPECT_EQ(CheckCoreWeightMaps(), ""); }

}  // namespace
}  // namespace orlune::reference
