#include "networks/convolutional/affine_relu.h"

namespace orlune {

namespace {

// Stores one lane group, past the caches when kStream (y then 16-byte aligned).
template <bool kStream>
inline void Store4(float* y, __m128 v) {
  if constexpr (kStream) {
    _mm_stream_ps(y, v);
  } else {
    _mm_storeu_ps(y, v);
  }
}

// Applies op(x4, c) for every lane group of every frame; c is the channel of the group's lane 0.
template <bool kStream = false, typename Op>
inline void ForEachGroup(const float* x, int64_t x_stride, float* y, int64_t y_stride,
                         int64_t frames, int64_t channels, Op op) {
  for (int64_t f = 0; f < frames; ++f) {
    const float* xr = x + f * x_stride;
    float* yr = y + f * y_stride;
    int64_t c = 0;
    for (; c + 8 <= channels; c += 8) {  // two vectors a step
      const __m128 lo = op(_mm_loadu_ps(xr + c), c);
      const __m128 hi = op(_mm_loadu_ps(xr + c + 4), c + 4);
      Store4<kStream>(yr + c, lo);
      Store4<kStream>(yr + c + 4, hi);
    }
    for (; c < channels; c += 4) Store4<kStream>(yr + c, op(_mm_loadu_ps(xr + c), c));
  }
  // Streamed stores are weakly ordered: they reach memory before whatever this thread stores
  // next, such as the publication of the next product.
  if constexpr (kStream) _mm_sfence();
}

// relu(x + b) for one lane group.
auto AddBiasRelu(const float* b) {
  return [b](__m128 v, int64_t c) { return Relu4(_mm_add_ps(v, _mm_loadu_ps(b + c))); };
}

bool StreamsTo(const float* y, int64_t y_stride) {
  return ((reinterpret_cast<uintptr_t>(y) | static_cast<uintptr_t>(y_stride) * 4) & 15) == 0;
}

}  // namespace

void AffineReluB(const float* x, int64_t x_stride, const float* b, float* y, int64_t y_stride,
                 int64_t frames, int64_t channels) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, AddBiasRelu(b));
}

void AffineReluBStreamed(const float* x, int64_t x_stride, const float* b, float* y,
                         int64_t y_stride, int64_t frames, int64_t channels) {
  if (!StreamsTo(y, y_stride) || x == y) {
    AffineReluB(x, x_stride, b, y, y_stride, frames, channels);
    return;
  }
  ForEachGroup<true>(x, x_stride, y, y_stride, frames, channels, AddBiasRelu(b));
}

void AffineReluST(const float* x, int64_t x_stride, const float* s, const float* t, float* y,
                  int64_t y_stride, int64_t frames, int64_t channels) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, [s, t](__m128 v, int64_t c) {
    return Relu4(_mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(s + c)), _mm_loadu_ps(t + c)));
  });
}

void AffineReluBST(const float* x, int64_t x_stride, const float* b, const float* s,
                   const float* t, float* y, int64_t y_stride, int64_t frames, int64_t channels) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, [b, s, t](__m128 v, int64_t c) {
    const __m128 w = _mm_mul_ps(_mm_add_ps(v, _mm_loadu_ps(b + c)), _mm_loadu_ps(s + c));
    return Relu4(_mm_add_ps(w, _mm_loadu_ps(t + c)));
  });
}

void AffineReluFoldedST(const float* x, int64_t x_stride, const float* folded, float* y,
                        int64_t y_stride, int64_t frames, int64_t channels) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, [folded](__m128 v, int64_t c) {
    const float* chunk = folded + 2 * c;  // c is a multiple of 4: chunk c / 4
    return Relu4(_mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(chunk)), _mm_loadu_ps(chunk + 4)));
  });
}

}  // namespace orlune
