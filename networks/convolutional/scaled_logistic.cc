#include "networks/convolutional/scaled_logistic.h"

namespace orlune {

// One rounded operation per statement (no contraction in this file).
float ScaledLogistic(float y, float neg_bias, float scale, float offset,
                     const ClampedExpConstants& k) {
  const float e = ClampedExp(neg_bias - y, k);
  const float denominator = k.one + e;
  const float fraction = scale / denominator;  // +inf denominator: exactly 0
  return fraction + offset;
}

float ScaledLogisticResidual(float y, float residual, float neg_bias, float scale, float offset,
                             const ClampedExpConstants& k) {
  const float e = ClampedExp(neg_bias - y, k);
  const float denominator = k.one + e;
  const float fraction = scale / denominator;
  const float base = residual + offset;
  return base + fraction;
}

__m128 ScaledLogisticOffset4(__m128 y, __m128 bias, __m128 scale, __m128 offset,
                             const ClampedExp4Constants& k) {
  const __m128 u = _mm_xor_ps(_mm_add_ps(y, bias), k.sign_mask);  // -(y + b), exact
  const __m128 e = ClampedExp4(u, k);
  const __m128 d = _mm_add_ps(k.one, e);
  const __m128 r = _mm_rcp_ps(d);
  // r + r * (1 - d * r). For an infinite d the estimate is 0 and d * r is NaN; the estimate is 0
  // only for d beyond 2^126, where the quotient is 0 in the output's terms, so take 0 there.
  __m128 s = _mm_add_ps(r, _mm_mul_ps(r, _mm_sub_ps(k.one, _mm_mul_ps(d, r))));
  s = _mm_and_ps(s, _mm_cmpneq_ps(r, _mm_setzero_ps()));
  return _mm_add_ps(_mm_mul_ps(_mm_add_ps(s, k.minus_0_01), scale), offset);
}

}  // namespace orlune
