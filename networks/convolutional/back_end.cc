#include "networks/convolutional/back_end.h"

#include "networks/convolutional/affine_relu.h"
#include "networks/convolutional/conv_forms.h"
#include "networks/convolutional/scaled_logistic.h"

namespace orlune {

namespace {

template <bool kBias, bool kStream>
void NormaliseFrame(const float* x, const ChannelAffine& a, float* y, int64_t channels) {
  for (int64_t c = 0; c < channels; c += 4) {
    Store4<kStream>(y + c, Relu4(Affine4<kBias>(_mm_loadu_ps(x + c), a, c)));
  }
}

template <bool kBias, bool kStream>
void NormaliseMirror(const float* x, int64_t frames, int64_t channels, const ChannelAffine& a,
                     float* y) {
  auto source = [&](int64_t p) {
    if (p < 3) return 2 - p;
    if (p < frames + 3) return p - 3;
    return 2 * frames + 2 - p;
  };
  for (int64_t p = 0; p < frames + 6; ++p) {
    NormaliseFrame<kBias, kStream>(x + source(p) * channels, a, y + p * channels, channels);
  }
  EndStores<kStream>();
}

}  // namespace

void AffineReluMirrorPad3(const float* x, int64_t frames, int64_t channels,
                          const ChannelAffine& a, float* y, Stores stores) {
  const bool stream = StreamsOutput(stores, x, y, channels);
  if (a.bias != nullptr) {
    stream ? NormaliseMirror<true, true>(x, frames, channels, a, y)
           : NormaliseMirror<true, false>(x, frames, channels, a, y);
  } else {
    stream ? NormaliseMirror<false, true>(x, frames, channels, a, y)
           : NormaliseMirror<false, false>(x, frames, channels, a, y);
  }
}

void OutputStage(const ConvNetworkDescription& d, const ConvWeights& w, const float* y,
                 const float* residual, float* out, int64_t frames) {
  const int64_t m = d.output_channels;
  // Must be a multiple of 4, or the last vector group would spill into the scalar channels.
  const int64_t wide = d.output.four_wide_channels;
  const ClampedExpConstants& k = *w.exp;
  for (int64_t f = 0; f < frames; ++f) {
    const float* yr = y + f * m;
    float* o = out + f * m;
    for (int64_t c = 0; c < wide; c += 4) {
      const __m128 v = ScaledLogisticOffset4(_mm_loadu_ps(yr + c), _mm_loadu_ps(w.output_bias + c),
                                             _mm_loadu_ps(w.output_scale + c),
                                             _mm_loadu_ps(w.output_offset + c), *w.exp4);
      _mm_storeu_ps(o + c, v);
    }
    for (int64_t c = wide; c < m; ++c) {
      // The scalar constants are indexed from the first scalar channel, not from channel 0.
      const ScalarOutputConstants& s = w.scalar_output[c - wide];
      // Channel 0 comes here only when wide is 0, so the residual takes effect only in a network
      // without four-wide channels.
      if (c == 0 && residual != nullptr) {
        o[c] = ScaledLogisticResidual(yr[c], residual[f * d.features], *s.negated_bias, *s.scale,
                                      *s.offset, k);
      } else {
        o[c] = ScaledLogistic(yr[c], *s.negated_bias, *s.scale, *s.offset, k);
      }
    }
  }
}

void RunBackEnd(const ConvNetworkDescription& d, const ConvWeights& w,
                const GraphRunOptions* run_options, void** buffers) {
  const BackEndPlaces& p = d.back;
  const int64_t steps = d.core_steps(), c = d.band_width, frames = 4 * steps;
  auto at = [&](uint64_t offset) { return ScratchAt(d, buffers, offset); };

  const Stores stores = PassStoresFor(run_options);
  float* u1 = at(p.u1);
  ConvUp2(run_options, u1, at(d.core.result), w.up1_kernel, steps, 4 * c, 2 * c);
  float* v1 = at(p.v1);
  AffineRelu(u1, 2 * c, w.up_norm1, v1, 2 * c, 2 * steps, 2 * c, stores);
  float* u2 = at(p.u2);
  ConvUp2(run_options, u2, v1, w.up2_kernel, 2 * steps, 2 * c, c);
  float* v2 = at(p.v2);
  AffineReluMirrorPad3(u2, frames, c, w.up_norm2, v2, stores);
  float* y_out = at(p.y_out);
  Conv7Valid(run_options, y_out, v2, w.output_kernel, frames + 6, c, d.output_channels);

  auto* out = static_cast<float*>(buffers[d.output_buffer]);
  const auto* x = static_cast<const float*>(buffers[d.input_buffer]);
  OutputStage(d, w, y_out, d.output.residual_input_column0 ? x : nullptr, out, frames);
  *static_cast<void**>(buffers[d.result_buffer]) = out;
}

}  // namespace orlune
