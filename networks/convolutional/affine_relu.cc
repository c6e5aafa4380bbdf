#include "networks/convolutional/affine_relu.h"

namespace orlune {

namespace {

// Applies op(x4, c) for every lane group of every frame; c is the channel of the group's lane 0.
template <bool kStream, typename Op>
inline void ForEachGroupStored(const float* x, int64_t x_stride, float* y, int64_t y_stride,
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
  EndStores<kStream>();
}

template <typename Op>
void ForEachGroup(const float* x, int64_t x_stride, float* y, int64_t y_stride, int64_t frames,
                  int64_t channels, Stores stores, Op op) {
  if (StreamsOutput(stores, x, y, y_stride)) {
    ForEachGroupStored<true>(x, x_stride, y, y_stride, frames, channels, op);
  } else {
    ForEachGroupStored<false>(x, x_stride, y, y_stride, frames, channels, op);
  }
}

// relu(x + b) for one lane group.
auto AddBiasRelu(const float* b) {
  return [b](__m128 v, int64_t c) { return Relu4(_mm_add_ps(v, _mm_loadu_ps(b + c))); };
}

}  // namespace

void AffineReluB(const float* x, int64_t x_stride, const float* b, float* y, int64_t y_stride,
                 int64_t frames, int64_t channels, Stores stores) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, stores, AddBiasRelu(b));
}

void AffineReluST(const float* x, int64_t x_stride, const float* s, const float* t, float* y,
                  int64_t y_stride, int64_t frames, int64_t channels, Stores stores) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, stores, [s, t](__m128 v, int64_t c) {
    return Relu4(_mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(s + c)), _mm_loadu_ps(t + c)));
  });
}

void AffineReluBST(const float* x, int64_t x_stride, const float* b, const float* s,
                   const float* t, float* y, int64_t y_stride, int64_t frames, int64_t channels,
                   Stores stores) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, stores, [b, s, t](__m128 v, int64_t c) {
    const __m128 w = _mm_mul_ps(_mm_add_ps(v, _mm_loadu_ps(b + c)), _mm_loadu_ps(s + c));
    return Relu4(_mm_add_ps(w, _mm_loadu_ps(t + c)));
  });
}

void AffineReluFoldedST(const float* x, int64_t x_stride, const float* folded, float* y,
                        int64_t y_stride, int64_t frames, int64_t channels, Stores stores) {
  ForEachGroup(x, x_stride, y, y_stride, frames, channels, stores, [folded](__m128 v, int64_t c) {
    const float* chunk = folded + 2 * c;  // c is a multiple of 4: chunk c / 4
    return Relu4(_mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(chunk)), _mm_loadu_ps(chunk + 4)));
  });
}

}  // namespace orlune
