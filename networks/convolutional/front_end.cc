#include "networks/convolutional/front_end.h"

#include "networks/convolutional/affine_relu.h"
#include "networks/convolutional/conv_forms.h"
#include "networks/convolutional/signal_forms.h"
#include "networks/runtime/runtime_matmul.h"

namespace orlune {

namespace {

// Must equal the column count fixed inside FrameStacking, which takes no width argument.
constexpr int64_t kStackedColumns = 1024;  // features of one frame in a stacked row
constexpr int64_t kStackedRow = 4 * kStackedColumns;

template <bool kStream>
void InitialiseBandsStored(const float* y3, const float* s, const ChannelAffine& norm3,
                           const float* linear_bias, int64_t steps, int64_t band_width,
                           float* const state[kBands]) {
  const int64_t width = kBands * band_width;
  for (int64_t r = 0; r < steps; ++r) {
    const float* y_row = y3 + r * width;
    const float* s_row = s + r * width;
    for (int k = 0; k < kBands; ++k) {
      float* g = state[k] + r * band_width;
      for (int64_t i = 0; i < band_width; i += 4) {
        const int64_t o = k * band_width + i;
        const __m128 a3 = Relu4(Affine4<true>(_mm_loadu_ps(y_row + o), norm3, o));
        const __m128 z = Relu4(_mm_add_ps(_mm_loadu_ps(s_row + o), _mm_loadu_ps(linear_bias + o)));
        Store4<kStream>(g + i, _mm_add_ps(z, a3));
      }
    }
  }
  EndStores<kStream>();
}

}  // namespace

void InitialiseBands(const float* y3, const float* s, const ChannelAffine& norm3,
                     const float* linear_bias, int64_t steps, int64_t band_width,
                     float* const state[kBands], Stores stores) {
  bool stream = true;
  for (int k = 0; k < kBands; ++k) {
    stream = stream && StreamsOutput(stores, y3, state[k], band_width);
  }
  if (stream) {
    InitialiseBandsStored<true>(y3, s, norm3, linear_bias, steps, band_width, state);
  } else {
    InitialiseBandsStored<false>(y3, s, norm3, linear_bias, steps, band_width, state);
  }
}

void RunFrontEnd(const ConvNetworkDescription& d, const ConvWeights& w,
                 const GraphRunOptions* run_options, void** buffers) {
  const FrontEndPlaces& p = d.front;
  const int64_t frames = d.input_frames, features = d.features, width = d.channels();
  const int64_t steps = d.core_steps();
  const auto* x = static_cast<const float*>(buffers[d.input_buffer]);
  auto at = [&](uint64_t offset) { return ScratchAt(d, buffers, offset); };

  // Linear path. X and Q share their place, so the product runs before the mirror pad.
  float* stacked = at(p.stacked);
  float* linear_out = at(p.linear_out);
  const Stores stores = PassStoresFor(run_options);
  FrameStacking(x, frames, features, features - kStackedColumns, stacked, stores);
  runtime_matmul(run_options, linear_out, w.stacking_weight, stacked, width, steps, kStackedRow,
                 0, 0);

  // Convolutional path.
  float* padded = at(p.padded_input);
  MirrorPad3(x, frames, features, padded, stores);
  float* y1 = at(p.y1);
  Conv7Valid(run_options, y1, padded, w.input_kernel, frames + 6, features, d.conv_channels);
  float* a1 = at(p.a1);
  AffineRelu(y1, d.conv_channels, w.norm1, a1, d.conv_channels, frames, d.conv_channels, stores);
  float* y2 = at(p.y2);
  Conv3Down2(run_options, y2, a1, w.down1_kernel, frames, d.conv_channels, width);
  float* a2 = at(p.a2);
  AffineRelu(y2, width, w.norm2, a2, width, frames / 2, width, stores);
  float* y3 = at(p.y3);
  Conv3Down2(run_options, y3, a2, w.down2_kernel, frames / 2, width, width);

  float* state[kBands];
  for (int k = 0; k < kBands; ++k) state[k] = PlaceAt(buffers, p.initial_state[k]);
  InitialiseBands(y3, linear_out, w.norm3, w.linear_bias, steps, d.band_width, state, stores);
}

}  // namespace orlune
