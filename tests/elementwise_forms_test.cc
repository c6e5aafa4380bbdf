// Element-wise forms of the convolutional networks: the clamped exponential in both orders, the
// scaled logistic, rectification, the per-channel affine maps, mirror padding and frame stacking.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "networks/convolutional/affine_relu.h"
#include "networks/convolutional/clamped_exp.h"
#include "networks/convolutional/scaled_logistic.h"
#include "networks/convolutional/signal_forms.h"
#include "networks/weights/weight_data.h"

namespace orlune {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
std::string Hex(uint32_t b) {
  char s[16];
  std::snprintf(s, sizeof s, "%08X", b);
  return s;
}

// Four arguments at once through the four-wide order, so that a lane mix-up shows.
void Exp4(const float* x, float* out) {
  _mm_storeu_ps(out, ClampedExp4(_mm_loadu_ps(x), kClampedExp4Constants));
}
float Exp1(float x) { return ClampedExp(x, kClampedExpConstants); }

// ---------------------------------------------------------------------------------------------
// ClampedExp

TEST(ClampedExpTest, ExactValuesAtZeroAndAtTheEnds) {
  struct Case {
    const char* name;
    float x;
    uint32_t want;  // both orders
  };
  const Case cases[] = {
      {"zero", 0.0f, 0x3F800000},
      {"minus zero", -0.0f, 0x3F800000},
      {"NaN", kNaN, 0x00000000},
      {"-inf", -kInf, 0x00000000},
      {"lower end -87.68313", FromBits(0xC2AF5DC3), 0x00000000},
      {"lower clamp -87.8", FromBits(0xC2AF999A), 0x00000000},
      {"-1000", -1000.0f, 0x00000000},
      {"upper end 88.72285", FromBits(0x42B17219), 0x7F800000},
      {"upper clamp 88.8", FromBits(0x42B1999A), 0x7F800000},
      {"1e30", 1e30f, 0x7F800000},
      {"+inf", kInf, 0x7F800000},
  };
  constexpr size_t n = sizeof cases / sizeof cases[0];
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Hex(BitsOf(Exp1(c.x))), Hex(c.want)) << "one at a time: " << c.name;
    // Lane i % 4 carries this case, the other lanes carry its neighbours in the table.
    float x[4], y[4];
    const size_t base = i - i % 4;
    for (size_t l = 0; l < 4; ++l) x[l] = cases[(base + l) % n].x;
    Exp4(x, y);
    EXPECT_EQ(Hex(BitsOf(y[i % 4])), Hex(c.want)) << "four-wide: " << c.name;
  }
}

TEST(ClampedExpTest, NeighboursOfTheEnds) {
  // Just below 88.72285 the one-at-a-time order reaches the largest finite value; the four-wide
  // order sums both products of n with the parts of ln 2 before adding x, rounds its reduced
  // argument coarser and lands a few ulps lower, still finite.
  const float below_top = FromBits(0x42B17218);
  EXPECT_EQ(Hex(BitsOf(Exp1(below_top))), Hex(BitsOf(FLT_MAX)));
  // Just above -87.68313 the exponent is -126 and the product w * 2^-126 is subnormal.
  const float above_bottom = FromBits(0xC2AF5DC2);
  const float one = Exp1(above_bottom);
  EXPECT_EQ(std::fpclassify(one), FP_SUBNORMAL) << one;
  EXPECT_GT(one, 0.0f);

  const float x[4] = {below_top, above_bottom, below_top, above_bottom};
  float y[4];
  Exp4(x, y);
  EXPECT_TRUE(std::isfinite(y[0])) << y[0];
  EXPECT_NEAR(y[0] / FLT_MAX, 1.0, 4e-6);
  EXPECT_EQ(std::fpclassify(y[1]), FP_SUBNORMAL) << y[1];
  EXPECT_NEAR(y[1] / one, 1.0, 4e-6);
  EXPECT_EQ(BitsOf(y[2]), BitsOf(y[0]));
  EXPECT_EQ(BitsOf(y[3]), BitsOf(y[1]));
}

// Every finite result: the range from just above the lower end to just below the upper end,
// sampled uniformly and densely, plus every float in the regions where the reduction is most
// delicate (both ends, where the exponent saturates, and around zero).
std::vector<float> SweepArguments() {
  const float lo = FromBits(0xC2AF5DC2);
  const float hi = FromBits(0x42B17218);
  std::vector<float> xs;
  constexpr int kUniform = 1 << 20;
  for (int i = 0; i <= kUniform; ++i) {
    const double t = static_cast<double>(i) / kUniform;
    xs.push_back(static_cast<float>(lo + t * (static_cast<double>(hi) - lo)));
  }
  auto walk = [&xs](float from, float toward, int count) {
    for (int i = 0; i < count; ++i, from = std::nextafter(from, toward)) xs.push_back(from);
  };
  walk(lo, 0.0f, 1 << 14);
  walk(hi, 0.0f, 1 << 14);
  walk(-1e-3f, 1.0f, 1 << 14);  // through the subnormal arguments and both zeros
  walk(88.0f, kInf, 1 << 16);   // n held at 127: the largest errors
  xs.resize(xs.size() - xs.size() % 4);
  return xs;
}

// Both orders for one value, one rounded operation per statement (four_wide: the reduction that
// sums both products before adding x, the tail (z·r)·r + 1 + r, and 2^n as the left factor): the
// oracle that the implementations must reproduce bit for bit.
float ClampedExpSteps(float x, bool four_wide) {
  const ClampedExpConstants& k = kClampedExpConstants;
  x = x > k.lower_bound ? x : k.lower_bound;
  x = x < k.upper_bound ? x : k.upper_bound;
  float a = x * k.log2e;
  a = a + k.half;
  float n = std::floor(a);
  n = n > k.exponent_min ? n : k.exponent_min;
  n = n < k.exponent_max ? n : k.exponent_max;
  float r;
  if (four_wide) {
    const float low = n * -k.ln2_low;
    const float high = n * -k.ln2_high;
    r = low + high;
    r = r + x;
  } else {
    const float high = n * k.ln2_high;
    r = x - high;
    const float low = n * k.ln2_low;
    r = r - low;
  }
  float z = r * k.p5;
  for (const float p : {k.p4, k.p3, k.p2, k.p1}) {
    z = z + p;
    z = z * r;
  }
  z = z + k.half;
  float w;
  if (four_wide) {
    w = z * r;
    w = w * r;
    w = w + 1.0f;
    w = w + r;
  } else {
    w = r * r;
    w = w * z;
    w = w + r;
    w = w + 1.0f;
  }
  const float g = n == -127.0f ? 0.0f : std::ldexp(1.0f, static_cast<int>(n));
  return four_wide ? g * w : w * g;
}

TEST(ClampedExpTest, BothOrdersTrackTheExponential) {
  const std::vector<float> xs = SweepArguments();
  double worst_one = 0, worst_four = 0;
  float at_one = 0, at_four = 0;
  for (size_t i = 0; i < xs.size(); i += 4) {
    float four[4];
    Exp4(&xs[i], four);
    for (size_t l = 0; l < 4; ++l) {
      const float x = xs[i + l];
      const float one = Exp1(x);
      ASSERT_TRUE(std::isfinite(one) && one > 0) << x;
      const double truth = std::exp(static_cast<double>(x));
      const double e1 = std::fabs(one - truth) / truth;
      const float ref1 = ClampedExpSteps(x, false), ref4 = ClampedExpSteps(x, true);
      ASSERT_EQ(BitsOf(one), BitsOf(ref1)) << "x " << x << ": " << one << " vs " << ref1;
      ASSERT_EQ(BitsOf(four[l]), BitsOf(ref4)) << "x " << x << ": " << four[l] << " vs " << ref4;
      const double e4 = std::fabs(static_cast<double>(four[l]) - one) / one;
      if (e1 > worst_one) worst_one = e1, at_one = x;
      if (e4 > worst_four) worst_four = e4, at_four = x;
    }
  }
  EXPECT_LE(worst_one, 4e-7) << "one at a time vs exp, worst at " << at_one;
  EXPECT_LE(worst_four, 4e-6) << "four-wide vs one at a time, worst at " << at_four;
}

TEST(ClampedExpTest, RecordsAgreeWithEachOther) {
  // The four-lane record holds the negated reduction constants and its own copies of the rest.
  const ClampedExpConstants& s = kClampedExpConstants;
  const ClampedExp4Constants& v = kClampedExp4Constants;
  struct Pair {
    __m128 vector;
    float scalar;
  };
  const Pair lanes[] = {
      {v.lower_bound, s.lower_bound},   {v.upper_bound, s.upper_bound},
      {v.log2e, s.log2e},               {v.half, s.half},
      {v.exponent_min, s.exponent_min}, {v.exponent_max, s.exponent_max},
      {v.neg_ln2_high, -s.ln2_high},    {v.neg_ln2_low, -s.ln2_low},
      {v.p5, s.p5},                     {v.p4, s.p4},
      {v.p3, s.p3},                     {v.p2, s.p2},
      {v.p1, s.p1},                     {v.one, s.one},
      {v.sign_mask, -0.0f},             {v.minus_0_01, -0.01f}};
  for (size_t i = 0; i < sizeof lanes / sizeof lanes[0]; ++i) {
    alignas(16) float got[4];
    _mm_store_ps(got, lanes[i].vector);
    for (float g : got) EXPECT_EQ(Hex(BitsOf(g)), Hex(BitsOf(lanes[i].scalar))) << "vector " << i;
  }
  EXPECT_EQ(BitsOf(s.lower_bound), 0xC2AF999Au);  // exactly -87.8000030517578125
}

TEST(ClampedExpTest, WeightDataHoldsTheSameConstants) {
  const unsigned char* scalars = weights::Cnn1Region() + 18980;
  const unsigned char* vectors = weights::Cnn2Region();
  EXPECT_EQ(std::memcmp(scalars, &kClampedExpConstants, sizeof(ClampedExpConstants)), 0);
  EXPECT_EQ(std::memcmp(vectors, &kClampedExp4Constants, sizeof(ClampedExp4Constants)), 0);
}

// ---------------------------------------------------------------------------------------------
// ScaledLogistic

// The first network's channel 2 constants (stored -b, A, D).
constexpr float kNegB = 1.5818956f, kA = 306.12244f, kD = -3.0612242f;

TEST(ScaledLogisticTest, EdgeValues) {
  const float half_plus = kA * 0.5f + kD;  // exact half, then one rounded sum
  const float top = kA + kD;
  struct Case {
    const char* name;
    float y, neg_bias, want;
  };
  const Case cases[] = {
      {"y + b = 0", kNegB, kNegB, half_plus},
      {"y + b = 87.68313", FromBits(0x42AF5DC3), 0.0f, top},
      {"y + b = 1e6", 1e6f, kNegB, top},
      {"y NaN", kNaN, kNegB, top},
      {"y +inf", kInf, kNegB, top},
      {"y + b = -88.72285", -FromBits(0x42B17219), 0.0f, kD},
      {"y + b = -1e6", -1e6f, kNegB, kD},
      {"y -inf", -kInf, kNegB, kD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(BitsOf(ScaledLogistic(c.y, c.neg_bias, kA, kD, kClampedExpConstants))),
              Hex(BitsOf(c.want)))
        << c.name;
  }
  // Channel 0 adds its residual after the offset: (x + D) + A / (1 + e).
  const float x0 = 0.0648000017f;  // where the other grouping of the sums rounds differently
  ASSERT_NE((x0 + kD) + kA * 0.5f, x0 + (kD + kA * 0.5f));
  EXPECT_EQ(ScaledLogisticResidual(kNegB, x0, kNegB, kA, kD, kClampedExpConstants),
            (x0 + kD) + kA * 0.5f);
  EXPECT_EQ(ScaledLogisticResidual(-kInf, x0, kNegB, kA, kD, kClampedExpConstants), x0 + kD);
  EXPECT_TRUE(std::isnan(ScaledLogisticResidual(0.0f, kNaN, kNegB, kA, kD, kClampedExpConstants)));
}

// The map in double precision, straight from its definition.
double Logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(ScaledLogisticTest, OneAtATimeMatchesTheMap) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ys(-30.0f, 30.0f);
  for (int i = 0; i < 20000; ++i) {
    const float y = ys(rng);
    const double want = kA * Logistic(static_cast<double>(y) - kNegB) + kD;
    const float got = ScaledLogistic(y, kNegB, kA, kD, kClampedExpConstants);
    ASSERT_NEAR(got, want, 1e-6 * (std::fabs(kA) + std::fabs(kD))) << "y " << y;
  }
}

// The second network's map (sigma + (-0.01)) * A + D, four channels at once, against the map in
// double; and the folded one-at-a-time form of its last channels against the same map.
TEST(ScaledLogisticTest, FourWideAndFoldedFormsMatchTheOffsetMap) {
  alignas(16) const float b[4] = {0.25f, -1.5f, 3.0f, -0.125f};
  alignas(16) const float a[4] = {1.0204082f, 306.12244f, 13.718289f, 10.43572f};
  alignas(16) const float d[4] = {0.0f, -2.5f, 2.6045198f, -2.4066873f};
  const __m128 vb = _mm_load_ps(b), va = _mm_load_ps(a), vd = _mm_load_ps(d);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> ys(-25.0f, 25.0f);
  for (int i = 0; i < 20000; ++i) {
    alignas(16) float y[4], out[4];
    for (float& v : y) v = ys(rng);
    _mm_store_ps(out, ScaledLogisticOffset4(_mm_load_ps(y), vb, va, vd, kClampedExp4Constants));
    for (int l = 0; l < 4; ++l) {
      const double want = (Logistic(static_cast<double>(y[l]) + b[l]) - 0.01) * a[l] + d[l];
      const double tol = 6e-6 * (std::fabs(a[l]) + std::fabs(d[l]));
      ASSERT_NEAR(out[l], want, tol) << "lane " << l << " y " << y[l];
      const float folded_d = d[l] + (-0.01f * a[l]);
      const float folded = ScaledLogistic(y[l], -b[l], a[l], folded_d, kClampedExpConstants);
      ASSERT_NEAR(folded, want, 2e-6 * (std::fabs(a[l]) + std::fabs(d[l]))) << "folded " << l;
    }
  }
}

TEST(ScaledLogisticTest, FourWideEnds) {
  alignas(16) const float a[4] = {306.12244f, 1.0204082f, 13.718289f, 10.43572f};
  alignas(16) const float d[4] = {-2.5f, 0.0f, 2.6045198f, -2.4066873f};
  const __m128 va = _mm_load_ps(a), vd = _mm_load_ps(d), zero = _mm_setzero_ps();
  auto run = [&](const float (&y)[4], float (&out)[4]) {
    _mm_storeu_ps(out, ScaledLogisticOffset4(_mm_loadu_ps(y), zero, va, vd, kClampedExp4Constants));
  };
  // 1 + e infinite: the reciprocal estimate is 0 and its refinement would be NaN; sigma is 0.
  const float bottom[4] = {-FromBits(0x42B17219), -kInf, -1e6f, -88.75f};
  float out[4];
  run(bottom, out);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(BitsOf(out[l]), BitsOf(-0.01f * a[l] + d[l])) << l;
  // e = 0: sigma is the refined reciprocal of 1, within an ulp of 1.
  const float top[4] = {FromBits(0x42AF5DC3), kNaN, kInf, 1e6f};
  run(top, out);
  for (int l = 0; l < 4; ++l) {
    const float want = (1.0f + -0.01f) * a[l] + d[l];
    EXPECT_NEAR(out[l], want, 4 * FLT_EPSILON * (std::fabs(a[l]) + std::fabs(d[l]))) << l;
  }
}

// ---------------------------------------------------------------------------------------------
// relu and AffineRelu

float ReluRef(float w) { return w < 0.0f ? 0.0f : w; }

TEST(ReluTest, SignedZerosNaNAndSubnormals) {
  const float neg_sub = -std::numeric_limits<float>::denorm_min();
  alignas(16) const float in[8] = {-0.0f, kNaN, neg_sub, 0.0f, -kInf, kInf, -1.5f, 2.5f};
  const uint32_t want[8] = {0x80000000, BitsOf(kNaN), 0, 0, 0, 0x7F800000, 0, BitsOf(2.5f)};
  alignas(16) float out[8];
  _mm_store_ps(out, Relu4(_mm_load_ps(in)));
  _mm_store_ps(out + 4, Relu4(_mm_load_ps(in + 4)));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Hex(BitsOf(out[i])), Hex(want[i])) << "input " << in[i];
    EXPECT_EQ(BitsOf(ReluRef(in[i])), want[i]) << "reference, input " << in[i];
  }
}

constexpr float kSentinel = -12345.0f;

struct AffineCase {
  const char* name;
  int64_t frames, channels, x_stride, y_stride;
  bool in_place;
};

void PrintTo(const AffineCase& c, std::ostream* os) { *os << c.name; }

class AffineReluTest : public ::testing::TestWithParam<AffineCase> {};

// Every variant against a scalar loop of its steps, bit for bit, over inputs that include NaN,
// infinities, signed zeros and subnormals; rows are strided and the gaps must stay untouched.
TEST_P(AffineReluTest, MatchesScalarStepsBitForBit) {
  const AffineCase& p = GetParam();
  const int64_t ch = p.channels;
  std::mt19937 rng(static_cast<uint32_t>(ch * 131 + p.frames));
  std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
  const float specials[] = {kNaN, -0.0f, 0.0f, kInf, -kInf,
                            -std::numeric_limits<float>::denorm_min(), FLT_MIN, -FLT_MAX};
  std::vector<float> x(p.frames * p.x_stride, kSentinel);
  for (int64_t f = 0; f < p.frames; ++f)
    for (int64_t c = 0; c < ch; ++c)
      x[f * p.x_stride + c] = (rng() % 5 == 0) ? specials[rng() % 8] : uni(rng);
  std::vector<float> b(ch), s(ch), t(ch), folded(2 * ch);
  for (int64_t c = 0; c < ch; ++c) {
    b[c] = uni(rng), s[c] = uni(rng), t[c] = uni(rng);
    if (c % 7 == 3) s[c] = 0.0f;                  // inf * 0: a NaN made inside the map
    if (c % 5 == 1) b[c] = -0.0f, t[c] = -0.0f;  // keeps -0.0 inputs at -0.0
  }
  for (int64_t c = 0; c < ch; ++c) {
    folded[(c / 4) * 8 + c % 4] = s[c];
    folded[(c / 4) * 8 + 4 + c % 4] = t[c];
  }
  x[0] = -0.0f;  // channel 0 always sees a negative zero, through maps that keep it
  b[0] = -0.0f, s[0] = 0.75f, t[0] = -0.0f;
  folded[0] = s[0], folded[4] = t[0];
  x[1] = kNaN;   // channel 1 always sees a NaN

  using Run = std::function<void(const float*, int64_t, float*, int64_t, Stores)>;
  using Ref = std::function<float(float, int64_t)>;
  struct Variant {
    const char* name;
    Run run;
    Ref ref;
  };
  const int64_t frames = p.frames;
  const Variant variants[] = {
      {"B",
       [&](const float* in, int64_t is, float* out, int64_t os, Stores stores) {
         AffineReluB(in, is, b.data(), out, os, frames, ch, stores);
       },
       [&](float v, int64_t c) { return ReluRef(v + b[c]); }},
      {"ST",
       [&](const float* in, int64_t is, float* out, int64_t os, Stores stores) {
         AffineReluST(in, is, s.data(), t.data(), out, os, frames, ch, stores);
       },
       [&](float v, int64_t c) {
         float w = v * s[c];
         w = w + t[c];
         return ReluRef(w);
       }},
      {"BST",
       [&](const float* in, int64_t is, float* out, int64_t os, Stores stores) {
         AffineReluBST(in, is, b.data(), s.data(), t.data(), out, os, frames, ch, stores);
       },
       [&](float v, int64_t c) {
         float w = v + b[c];
         w = w * s[c];
         w = w + t[c];
         return ReluRef(w);
       }},
      {"FoldedST",
       [&](const float* in, int64_t is, float* out, int64_t os, Stores stores) {
         AffineReluFoldedST(in, is, folded.data(), out, os, frames, ch, stores);
       },
       [&](float v, int64_t c) {
         float w = v * s[c];
         w = w + t[c];
         return ReluRef(w);
       }},
  };
  // Every out-of-place output here has 16-byte rows, so kStreamed streams it.
  for (const Variant& v : variants) {
    for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
      SCOPED_TRACE(stores == Stores::kStreamed ? "streamed" : "cached");
      const int64_t ys = p.in_place ? p.x_stride : p.y_stride;
      std::vector<float> want = p.in_place ? x : std::vector<float>(p.frames * ys, kSentinel);
      for (int64_t f = 0; f < p.frames; ++f)
        for (int64_t c = 0; c < ch; ++c) want[f * ys + c] = v.ref(x[f * p.x_stride + c], c);
      std::vector<float> got;
      if (p.in_place) {
        got = x;
        v.run(got.data(), ys, got.data(), ys, stores);
      } else {
        got.assign(p.frames * ys, kSentinel);
        v.run(x.data(), p.x_stride, got.data(), ys, stores);
      }
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(Hex(BitsOf(got[i])), Hex(BitsOf(want[i])))
            << v.name << ": frame " << i / ys << " column " << i % ys << " input "
            << x[(i / ys) * p.x_stride + i % ys];
      }
      EXPECT_EQ(BitsOf(got[0]), 0x80000000u) << v.name << ": -0.0 must stay -0.0";
      EXPECT_TRUE(std::isnan(got[1])) << v.name << ": NaN must pass";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AffineReluTest,
    ::testing::Values(AffineCase{"four channels", 3, 4, 4, 4, false},
                      AffineCase{"one 8-group and one 4-group", 5, 12, 20, 16, false},
                      AffineCase{"a band of a wider array", 7, 64, 256, 72, false},
                      AffineCase{"in place, strided", 4, 24, 40, 40, true}),
    [](const ::testing::TestParamInfo<AffineCase>& info) {
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// ---------------------------------------------------------------------------------------------
// MirrorPad3 and FrameStacking

// Value of channel c in frame f, unique for every (f, c).
float Tag(int64_t f, int64_t c) { return static_cast<float>(f * 10000 + c); }

TEST(MirrorPad3Test, FourFramesGiveTheSymmetricExtension) {
  constexpr int64_t kCh = 3;
  std::vector<float> x(4 * kCh);
  for (int64_t f = 0; f < 4; ++f)
    for (int64_t c = 0; c < kCh; ++c) x[f * kCh + c] = Tag(f, c);
  std::vector<float> y(11 * kCh, kSentinel);
  MirrorPad3(x.data(), 4, kCh, y.data());
  const int64_t source[10] = {2, 1, 0, 0, 1, 2, 3, 3, 2, 1};  // c, b, a, a, b, c, d, d, c, b
  for (int64_t r = 0; r < 10; ++r)
    for (int64_t c = 0; c < kCh; ++c) EXPECT_EQ(y[r * kCh + c], Tag(source[r], c)) << r << "," << c;
  for (int64_t c = 0; c < kCh; ++c) EXPECT_EQ(y[10 * kCh + c], kSentinel) << "written past the end";
}

// Streamed copies start at the first 16-byte boundary of each one: rows of 5 or 13 floats and
// outputs 0-3 floats past a boundary give every head and tail length.
TEST(MirrorPad3Test, FollowsTheMirrorIndexForEveryLength) {
  for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
    for (const int64_t kCh : {5, 13}) {
      for (const int64_t n : {3, 5, 8, 33}) {
        for (const int64_t offset : {0, 1, 2, 3}) {
          SCOPED_TRACE(testing::Message() << (stores == Stores::kStreamed ? "streamed" : "cached")
                                          << ", " << kCh << " channels, N " << n << ", output "
                                          << offset << " floats past a boundary");
          std::vector<float> x(n * kCh);
          for (int64_t f = 0; f < n; ++f)
            for (int64_t c = 0; c < kCh; ++c) x[f * kCh + c] = Tag(f, c);
          alignas(16) std::array<float, 4096> storage;
          storage.fill(kSentinel);
          float* y = storage.data() + offset;
          MirrorPad3(x.data(), n, kCh, y, stores);
          for (int64_t r = 0; r < n + 6; ++r) {
            const int64_t i = r - 3;
            const int64_t src = i < 0 ? -1 - i : (i < n ? i : 2 * n - 1 - i);
            for (int64_t c = 0; c < kCh; ++c)
              ASSERT_EQ(y[r * kCh + c], Tag(src, c)) << "row " << r << " channel " << c;
          }
          for (int64_t k = 0; k < offset; ++k) EXPECT_EQ(storage[k], kSentinel) << "before";
          for (int64_t c = 0; c < kCh; ++c) EXPECT_EQ(y[(n + 6) * kCh + c], kSentinel) << "after";
        }
      }
    }
  }
}

TEST(FrameStackingTest, RowsJoinFourFramesOfTheColumnRange) {
  constexpr int64_t kFrames = 12, kFeatures = 1031, kFirst = 5;
  std::vector<float> x(kFrames * kFeatures);
  for (int64_t f = 0; f < kFrames; ++f)
    for (int64_t c = 0; c < kFeatures; ++c) {
      const bool inside = c >= kFirst && c < kFirst + 1024;
      x[f * kFeatures + c] = inside ? Tag(f, c) : kNaN;  // columns outside must never be read
    }
  constexpr int64_t kRows = kFrames / 4;
  for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
    SCOPED_TRACE(stores == Stores::kStreamed ? "streamed" : "cached");
    std::vector<float> out(kRows * 4096 + 8, kSentinel);
    FrameStacking(x.data(), kFrames, kFeatures, kFirst, out.data(), stores);
    for (int64_t i = 0; i < kRows; ++i)
      for (int64_t q = 0; q < 4; ++q)
        for (int64_t j = 0; j < 1024; ++j)
          ASSERT_EQ(out[i * 4096 + 1024 * q + j], Tag(4 * i + q, kFirst + j))
              << "row " << i << " frame " << q << " column " << j;
    for (int64_t k = kRows * 4096; k < static_cast<int64_t>(out.size()); ++k)
      EXPECT_EQ(out[k], kSentinel) << "written past the end";
  }
}

}  // namespace
}  // namespace orlune
