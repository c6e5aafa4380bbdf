#include "networks/convolutional/channel_affine.h"

#include "networks/convolutional/affine_relu.h"

namespace orlune {

namespace {

template <bool kBias, bool kStream>
void AnyLayout(const float* x, int64_t x_stride, const ChannelAffine& a, float* y,
               int64_t y_stride, int64_t frames, int64_t channels) {
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t c = 0; c < channels; c += 4) {
      Store4<kStream>(y + f * y_stride + c,
                      Relu4(Affine4<kBias>(_mm_loadu_ps(x + f * x_stride + c), a, c)));
    }
  }
  EndStores<kStream>();
}

template <bool kBias>
void AnyLayout(const float* x, int64_t x_stride, const ChannelAffine& a, float* y,
               int64_t y_stride, int64_t frames, int64_t channels, Stores stores) {
  if (StreamsOutput(stores, x, y, y_stride)) {
    AnyLayout<kBias, true>(x, x_stride, a, y, y_stride, frames, channels);
  } else {
    AnyLayout<kBias, false>(x, x_stride, a, y, y_stride, frames, channels);
  }
}

}  // namespace

// The stored layouts go to the shared passes; anything else takes the general loop.
void AffineRelu(const float* x, int64_t x_stride, const ChannelAffine& a, float* y,
                int64_t y_stride, int64_t frames, int64_t channels, Stores stores) {
  if (a.group_stride == 4 && a.bias != nullptr) {
    AffineReluBST(x, x_stride, a.bias, a.scale, a.shift, y, y_stride, frames, channels, stores);
  } else if (a.group_stride == 4) {
    AffineReluST(x, x_stride, a.scale, a.shift, y, y_stride, frames, channels, stores);
  } else if (a.group_stride == 8 && a.bias == nullptr && a.shift == a.scale + 4) {
    AffineReluFoldedST(x, x_stride, a.scale, y, y_stride, frames, channels, stores);
  } else if (a.bias != nullptr) {
    AnyLayout<true>(x, x_stride, a, y, y_stride, frames, channels, stores);
  } else {
    AnyLayout<false>(x, x_stride, a, y, y_stride, frames, channels, stores);
  }
}

}  // namespace orlune
