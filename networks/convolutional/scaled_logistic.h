// The output stages' per-channel logistic, scaled and offset onto each channel's range, on top
// of the clamped exponential. Per-channel constants come straight from the weight data.
#pragma once

#include <xmmintrin.h>

#include "networks/convolutional/clamped_exp.h"

namespace orlune {

// One value: scale / (1 + ClampedExp((-b) - y)) + offset, with a true division. neg_bias is the
// stored negated bias -b. With folded constants (scale A' and offset D' = D + (-0.01 * A)) this is
// also the second network's map (logistic - 0.01) * A + D for its last channels.
// y + b >= 87.68313 or y NaN gives scale + offset; y + b <= -88.72285 gives offset.
float ScaledLogistic(float y, float neg_bias, float scale, float offset,
                     const ClampedExpConstants& k);

// The first network's channel 0: (residual + offset) + scale / (1 + ClampedExp((-b) - y)),
// the two sums in this order; residual is column 0 of the input frame.
float ScaledLogisticResidual(float y, float residual, float neg_bias, float scale, float offset,
                             const ClampedExpConstants& k);

// Four channels: (s + (-0.01)) * scale + offset, where s approximates 1 / (1 + e),
// e = ClampedExp4(-(y + bias)), by the 12-bit reciprocal estimate and one Newton step
// (within a few units in the last place of the true quotient). An infinite 1 + e gives s = 0.
// The estimate is the processor's own, so the last bits may differ between processor makers.
__m128 ScaledLogisticOffset4(__m128 y, __m128 bias, __m128 scale, __m128 offset,
                             const ClampedExp4Constants& k);

}  // namespace orlune
