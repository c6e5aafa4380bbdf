// A per-channel affine map (x + b)·s + t as the stages read it from the weight data, whichever
// way a network stores its constants, and the normalise-and-rectify pass over a signal.
// Every operation is rounded before the next (no fused multiply-add).
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "networks/convolutional/pass_stores.h"

namespace orlune {

// b is optional. group_stride is the distance in floats between the constants of consecutive
// groups of four channels: 4 for plain arrays, 8 for a folded block (s and t interleaved four
// by four, t four floats after s). The bias is always a plain array.
struct ChannelAffine {
  const float* bias = nullptr;
  const float* scale = nullptr;
  const float* shift = nullptr;
  int64_t group_stride = 4;
};

// Channels c .. c + 3 (c a multiple of 4) of the map, without rectification.
template <bool kBias>
inline __m128 Affine4(__m128 x, const ChannelAffine& a, int64_t c) {
  const int64_t g = (c >> 2) * a.group_stride;
  if (kBias) x = _mm_add_ps(x, _mm_loadu_ps(a.bias + c));
  return _mm_add_ps(_mm_mul_ps(x, _mm_loadu_ps(a.scale + g)), _mm_loadu_ps(a.shift + g));
}

// y = relu(affine(x)) over [frames][channels] with row strides in floats; channels a multiple
// of 4; y may be x. y is stored as `stores` asks (pass_stores.h): streamed only out of place,
// where y and its stride allow.
void AffineRelu(const float* x, int64_t x_stride, const ChannelAffine& a, float* y,
                int64_t y_stride, int64_t frames, int64_t channels,
                Stores stores = Stores::kCached);

}  // namespace orlune
