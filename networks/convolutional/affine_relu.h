// Per-channel affine maps followed by rectification, four single-precision lanes at a time.
// Every operation is rounded before the next, in the order written (no fused multiply-add).
// relu(w) = +0.0 when w < 0, else w: NaN and -0.0 pass unchanged. That is exactly
// _mm_max_ps(0, w), which returns w whenever 0 > w is false.
//
// Signals are [frames][channels] with row strides in floats (a band is a column slice of a wider
// array); channels must be a multiple of 4. Input and output may be the same array.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "networks/convolutional/pass_stores.h"

namespace orlune {

// Each pass stores y as `stores` asks (pass_stores.h); streamed only where y and its stride allow
// 16-byte stores and the pass is not in place, ordinary stores otherwise.

// y = relu(x + b)
void AffineReluB(const float* x, int64_t x_stride, const float* b, float* y, int64_t y_stride,
                 int64_t frames, int64_t channels, Stores stores = Stores::kCached);
// y = relu(x * s + t)
void AffineReluST(const float* x, int64_t x_stride, const float* s, const float* t, float* y,
                  int64_t y_stride, int64_t frames, int64_t channels,
                  Stores stores = Stores::kCached);
// y = relu((x + b) * s + t)
void AffineReluBST(const float* x, int64_t x_stride, const float* b, const float* s,
                   const float* t, float* y, int64_t y_stride, int64_t frames, int64_t channels,
                   Stores stores = Stores::kCached);
// y = relu(x * s + t) with s and t folded into one block: chunk q of 8 floats holds s[4q..4q+3]
// then t[4q..4q+3].
void AffineReluFoldedST(const float* x, int64_t x_stride, const float* folded, float* y,
                        int64_t y_stride, int64_t frames, int64_t channels,
                        Stores stores = Stores::kCached);

// One lane group, for callers that fuse these steps into passes of their own.
inline __m128 Relu4(__m128 w) { return _mm_max_ps(_mm_setzero_ps(), w); }

}  // namespace orlune
