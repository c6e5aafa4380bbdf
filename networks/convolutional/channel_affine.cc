#include "networks/convolutional/channel_affine.h"

#include "networks/convolutional/affine_relu.h"

namespace orlune {

void AffineRelu(const float* x, int64_t x_stride, const ChannelAffine& a, float* y,
                int64_t y_stride, int64_t frames, int64_t channels) {
  if (a.group_stride == 8 && a.bias == nullptr && a.shift == a.scale + 4) {
    AffineReluFoldedST(x, x_stride, a.scale, y, y_stride, frames, channels);
  } else if (a.bias != nullptr) {
    AffineReluBST(x, x_stride, a.bias, a.scale, a.shift, y, y_stride, frames, channels);
  } else {
    AffineReluST(x, x_stride, a.scale, a.shift, y, y_stride, frames, channels);
  }
}

}  // namespace orlune
