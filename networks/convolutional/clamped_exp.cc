#include "networks/convolutional/clamped_exp.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

namespace orlune {

namespace {

// The constants are defined by their bit patterns; a decimal literal could round differently
// under another compiler's parser, a bit pattern cannot.
constexpr float Bits(uint32_t pattern) { return __builtin_bit_cast(float, pattern); }

constexpr float kLowerBound = Bits(0xC2AF999A);   // -87.8000030517578125
constexpr float kUpperBound = Bits(0x42B1999A);   // 88.8
constexpr float kLog2e = Bits(0x3FB8AA3B);        // 1.442695
constexpr float kHalf = Bits(0x3F000000);         // 0.5
constexpr float kExponentMin = Bits(0xC2FE0000);  // -127
constexpr float kExponentMax = Bits(0x42FE0000);  // 127
constexpr float kLn2High = Bits(0x3F318000);      // 0.693359375
constexpr float kLn2Low = Bits(0xB95E8083);       // -2.1219444e-4
constexpr float kP5 = Bits(0x39506967);
constexpr float kP4 = Bits(0x3AB743CE);
constexpr float kP3 = Bits(0x3C088908);
constexpr float kP2 = Bits(0x3D2AA9C1);
constexpr float kP1 = Bits(0x3E2AAAAA);
constexpr float kOne = Bits(0x3F800000);
constexpr float kNegLn2High = Bits(0xBF318000);   // -C1
constexpr float kNegLn2Low = Bits(0x395E8083);    // -C2
constexpr float kSignMask = Bits(0x80000000);     // -0.0
constexpr float kMinus0_01 = Bits(0xBC23D70A);    // nearest single to -0.01

constexpr __m128 Lanes(float v) { return __m128{v, v, v, v}; }

// 2^n built from its bit pattern n * 2^23 + 0x3F800000, n an integer in [-127, 127]; n = -127
// gives +0.0. Never overflows int32: |n * 2^23| <= 0x3F800000.
inline float PowerOfTwo(float n) {
  const int32_t bits = static_cast<int32_t>(n) * (int32_t{1} << 23) + int32_t{0x3F800000};
  return __builtin_bit_cast(float, bits);
}

}  // namespace

const ClampedExpConstants kClampedExpConstants = {
    kLowerBound, kUpperBound, kLog2e, kHalf, kExponentMin, kExponentMax, kLn2High, kLn2Low,
    kP5,         kP4,         kP3,    kP2,   kP1,          kOne};

const ClampedExp4Constants kClampedExp4Constants = {
    Lanes(kSignMask), Lanes(kLowerBound),   Lanes(kUpperBound),  Lanes(kLog2e),
    Lanes(kHalf),     Lanes(kExponentMin),  Lanes(kExponentMax), Lanes(kNegLn2High),
    Lanes(kNegLn2Low), Lanes(kP5),          Lanes(kP4),          Lanes(kP3),
    Lanes(kP2),       Lanes(kP1),           Lanes(kOne),         Lanes(kMinus0_01)};

// Each statement is one rounded single-precision operation; the file is compiled without
// contraction, so no product is fused into the sum that follows it.
float ClampedExp(float x, const ClampedExpConstants& k) {
  x = x > k.lower_bound ? x : k.lower_bound;  // a NaN fails the comparison: -87.8
  x = x < k.upper_bound ? x : k.upper_bound;
  float a = x * k.log2e;
  a = a + k.half;
  float n = std::floor(a);
  n = n > k.exponent_min ? n : k.exponent_min;
  n = n < k.exponent_max ? n : k.exponent_max;
  float r = x - n * k.ln2_high;  // n * C1 is exact: C1 has 10 significant bits, n at most 7
  r = r - n * k.ln2_low;
  float z = r * k.p5 + k.p4;
  z = z * r + k.p3;
  z = z * r + k.p2;
  z = z * r + k.p1;
  z = z * r + k.half;
  float w = (r * r) * z;
  w = w + r;
  w = w + k.one;
  return w * PowerOfTwo(n);
}

__m128 ClampedExp4(__m128 x, const ClampedExp4Constants& k) {
  // maxps/minps return their second operand when the comparison fails, NaN included: exactly
  // the scalar order's "x if x > bound, otherwise bound".
  x = _mm_max_ps(x, k.lower_bound);
  x = _mm_min_ps(x, k.upper_bound);
  const __m128 a = _mm_add_ps(_mm_mul_ps(x, k.log2e), k.half);

  // floorf lane by lane: SSE2 has no rounding instruction and the default build targets SSE2.
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, a);
  for (float& v : lanes) v = std::floor(v);
  __m128 n = _mm_load_ps(lanes);
  n = _mm_max_ps(n, k.exponent_min);
  n = _mm_min_ps(n, k.exponent_max);

  // The reduced argument in this order's own sequence: n times each negated part of ln 2, the
  // two products summed first, then x added (one at a time, x loses one part after the other).
  const __m128 r =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(n, k.neg_ln2_low), _mm_mul_ps(n, k.neg_ln2_high)), x);
  __m128 z = _mm_add_ps(_mm_mul_ps(r, k.p5), k.p4);
  z = _mm_add_ps(_mm_mul_ps(z, r), k.p3);
  z = _mm_add_ps(_mm_mul_ps(z, r), k.p2);
  z = _mm_add_ps(_mm_mul_ps(z, r), k.p1);
  z = _mm_add_ps(_mm_mul_ps(z, r), k.half);
  // The polynomial's tail: (z * r) * r, then 1 added before r (one at a time, (r * r) * z takes
  // r first).
  __m128 w = _mm_mul_ps(_mm_mul_ps(z, r), r);
  w = _mm_add_ps(w, k.one);
  w = _mm_add_ps(w, r);
  // 2^n: n * 2^23 plus the bit pattern of 1.0; n is integral, so truncation converts it exactly.
  const __m128i e = _mm_slli_epi32(_mm_cvttps_epi32(n), 23);
  const __m128 g = _mm_castsi128_ps(_mm_add_epi32(e, _mm_castps_si128(k.one)));
  return _mm_mul_ps(g, w);
}

}  // namespace orlune
