#include "networks/convolutional/band_core.h"

#include "networks/convolutional/affine_relu.h"
#include "networks/convolutional/conv_forms.h"

namespace orlune {

namespace {

template <int kMessages, bool kReinject, bool kStream>
void Merge(const float* const m[], const float* shift, const float* scale, const float* bias,
           const float* three4, const float* previous, const float* linear,
           int64_t linear_stride, const float* linear_bias, float* out, int64_t out_stride,
           int64_t steps, int64_t band_width) {
  const __m128 three = _mm_loadu_ps(three4);
  for (int64_t r = 0; r < steps; ++r) {
    const int64_t row = r * band_width;
    for (int64_t i = 0; i < band_width; i += 4) {
      const int64_t e = row + i;
      __m128 sum = _mm_add_ps(_mm_loadu_ps(m[0] + e), _mm_loadu_ps(m[1] + e));
      const __m128 b = _mm_loadu_ps(bias + i);
      __m128 beta;
      if (kMessages == 3) {
        sum = _mm_add_ps(sum, _mm_loadu_ps(m[2] + e));
        beta = _mm_mul_ps(b, three);
      } else {
        beta = _mm_add_ps(b, b);
      }
      const __m128 u = _mm_add_ps(_mm_mul_ps(_mm_add_ps(sum, beta), _mm_loadu_ps(scale + i)),
                                  _mm_loadu_ps(shift + i));
      __m128 g = Relu4(_mm_add_ps(u, _mm_loadu_ps(previous + e)));
      if (kReinject) {
        const __m128 s = _mm_loadu_ps(linear + r * linear_stride + i);
        g = _mm_add_ps(g, Relu4(_mm_add_ps(s, _mm_loadu_ps(linear_bias + i))));
      }
      Store4<kStream>(out + r * out_stride + i, g);
    }
  }
  EndStores<kStream>();
}

template <bool kStream>
auto MergeFor(int message_count, bool reinject) {
  return message_count == 3 ? (reinject ? Merge<3, true, kStream> : Merge<3, false, kStream>)
                            : (reinject ? Merge<2, true, kStream> : Merge<2, false, kStream>);
}

}  // namespace

void MergeBand(const float* const messages[], int message_count, const float* shift,
               const float* scale, const float* bias, const float* three4, const float* previous,
               const float* linear, int64_t linear_stride, const float* linear_bias, float* out,
               int64_t out_stride, int64_t steps, int64_t band_width, Stores stores) {
  const bool reinject = linear != nullptr;
  const bool stream = StreamsOutput(stores, previous, out, out_stride);
  auto merge = stream ? MergeFor<true>(message_count, reinject)
                      : MergeFor<false>(message_count, reinject);
  merge(messages, shift, scale, bias, three4, previous, linear, linear_stride, linear_bias, out,
        out_stride, steps, band_width);
}

void RunBandCore(const ConvNetworkDescription& d, const ConvWeights& w,
                 const GraphRunOptions* run_options, void** buffers, int last_layer) {
  const CorePlaces& p = d.core;
  const int64_t steps = d.core_steps(), c = d.band_width, width = d.channels();
  auto at = [&](uint64_t offset) { return ScratchAt(d, buffers, offset); };
  const float* linear = at(d.front.linear_out);
  float* result = at(p.result);
  float* first_out[kBands];
  for (int k = 0; k < kBands; ++k) first_out[k] = at(p.first_out[k]);
  float* message[3];
  for (int n = 0; n < 3; ++n) message[n] = at(p.message[n]);
  const Stores stores = PassStoresFor(run_options);

  for (int layer = 1; layer <= last_layer; ++layer) {
    const CoreBandWeights* lw = w.core[layer - 1];
    const float* previous[kBands];
    for (int k = 0; k < kBands; ++k) {
      previous[k] = PlaceAt(buffers, layer == 1 ? d.front.initial_state[k] : p.state[k]);
    }
    // Every first convolution reads the previous layer's state before any merge replaces it.
    for (int k = 0; k < kBands; ++k) {
      Conv3Same(run_options, first_out[k], previous[k], lw[k].first_kernel, steps, c, c);
      AffineRelu(first_out[k], c, lw[k].first_norm, first_out[k], c, steps, c);
    }
    for (int k = 0; k < kBands; ++k) {
      int count = 0;
      for (int j = 0; j < kBands; ++j) {
        if (lw[k].message_kernel[j] == nullptr) continue;
        Conv3Same(run_options, message[count], first_out[j], lw[k].message_kernel[j], steps, c,
                  c);
        ++count;
      }
      const bool last = layer == last_layer;
      float* out = last ? result + k * c : PlaceAt(buffers, p.state[k]);
      const bool reinject = lw[k].linear_bias_slice != nullptr;
      MergeBand(message, count, lw[k].merge_shift, lw[k].merge_scale, lw[k].merge_bias,
                w.merge_three4, previous[k], reinject ? linear + k * c : nullptr, width,
                lw[k].linear_bias_slice, out, last ? width : c, steps, c, stores);
    }
  }
}

}  // namespace orlune
