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

namespace orlune {

// y = relu(x + b)
void AffineReluB(const float* x, int64_t x_stride, const float* b, float* y, int64_t y_stride,
                 int64_t frames, int64_t channels);
// y = relu(x + b), the same values stored past the caches where y and its stride allow 16-byte
// stores (ordinary stores otherwise, and in place). For an output that the pool's workers read
// before this pass and will read after it: its lines lie shared in their caches, and ordinary
// stores must take each line back from them. The feed-forward network's activations, 50 × 2048
// floats: on a 15-core AMD EPYC Zen 3 at 15 threads the pass took 76-89 us with ordinary stores
// and 30-31 us streamed, and RunFFNN 0.90 of the time (8 pairs in turn, all faster). At one
// thread it took 1.04: the next product then reads them from memory, not from this core's cache.
void AffineReluBStreamed(const float* x, int64_t x_stride, const float* b, float* y,
                         int64_t y_stride, int64_t frames, int64_t channels);
// y = relu(x * s + t)
void AffineReluST(const float* x, int64_t x_stride, const float* s, const float* t, float* y,
                  int64_t y_stride, int64_t frames, int64_t channels);
// y = relu((x + b) * s + t)
void AffineReluBST(const float* x, int64_t x_stride, const float* b, const float* s,
                   const float* t, float* y, int64_t y_stride, int64_t frames, int64_t channels);
// y = relu(x * s + t) with s and t folded into one block: chunk q of 8 floats holds s[4q..4q+3]
// then t[4q..4q+3].
void AffineReluFoldedST(const float* x, int64_t x_stride, const float* folded, float* y,
                        int64_t y_stride, int64_t frames, int64_t channels);

// One lane group, for callers that fuse these steps into passes of their own.
inline __m128 Relu4(__m128 w) { return _mm_max_ps(_mm_setzero_ps(), w); }

}  // namespace orlune
