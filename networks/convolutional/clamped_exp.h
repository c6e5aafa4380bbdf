// The clamped single-precision exponential of the output stages, in its one-at-a-time order and
// its four-wide order. Both read their constants from records laid out exactly as the weight
// data stores them, so a network passes a pointer into its weight region.
#pragma once

#include <xmmintrin.h>

namespace orlune {

// Fourteen consecutive floats, as the first convolutional network's literal pool holds them.
struct ClampedExpConstants {
  float lower_bound;     // -87.8
  float upper_bound;     // 88.8
  float log2e;           // 1.442695
  float half;            // 0.5: rounding addend and last polynomial coefficient
  float exponent_min;    // -127
  float exponent_max;    // 127
  float ln2_high;        // C1 = 0.693359375
  float ln2_low;         // C2 = -2.1219444e-4
  float p5, p4, p3, p2, p1;
  float one;
};
static_assert(sizeof(ClampedExpConstants) == 14 * 4, "fourteen packed floats");

// Sixteen four-lane vectors, as the second convolutional network's constants section holds them.
struct ClampedExp4Constants {
  __m128 sign_mask;      // -0.0
  __m128 lower_bound;    // -87.8
  __m128 upper_bound;    // 88.8
  __m128 log2e;
  __m128 half;
  __m128 exponent_min;   // -127
  __m128 exponent_max;   // 127
  __m128 neg_ln2_high;   // -C1
  __m128 neg_ln2_low;    // -C2
  __m128 p5, p4, p3, p2, p1;
  __m128 one;
  __m128 minus_0_01;     // the logistic's offset, -0.01
};
static_assert(sizeof(ClampedExp4Constants) == 16 * 16, "sixteen vectors");

// The stored values, for tests and for records built outside the weight data.
extern const ClampedExpConstants kClampedExpConstants;
extern const ClampedExp4Constants kClampedExp4Constants;

// One value at a time: clamp the argument, split it into n·ln 2 + r, a polynomial in r,
// scale by 2^n; every operation rounded in turn.
float ClampedExp(float x, const ClampedExpConstants& k);
// Four lanes at once: the same operations, with the reduction and the polynomial's tail summed in
// another order, so results differ from one at a time in the last bits.
__m128 ClampedExp4(__m128 x, const ClampedExp4Constants& k);

}  // namespace orlune
