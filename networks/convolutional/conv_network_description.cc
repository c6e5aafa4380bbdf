/*
 * Turns the byte offsets and buffer numbers of a network description into typed pointers. Kernel
 * positions come from a running sum over the buffer table, while normalisation, bias and output
 * constants are located by explicit offsets. Nothing is copied, so the weight regions must outlive
 * the resolved record.
 */
#include "networks/convolutional/conv_network_description.h"

namespace orlune {

namespace {

// The kNone test has to come before the addition, since -1 would otherwise give a pointer just
// ahead of the region. It catches only an exact kNone, so an offset that has already been added to
// must be a real one.
const float* FloatAt(const unsigned char* region, int64_t offset) {
  return offset == kNone ? nullptr : reinterpret_cast<const float*>(region + offset);
}

ChannelAffine ArraysAffine(const unsigned char* region, const AffineArrays& a) {
  return ChannelAffine{FloatAt(region, a.bias), FloatAt(region, a.scale), FloatAt(region, a.shift),
                       4};
}

// A stored block or triple of C channels, read as the affine map it holds.
ChannelAffine StoredAffine(const unsigned char* region, AffineStorage storage, int64_t offset,
                           int64_t channels) {
  const int64_t array_bytes = 4 * channels;
  switch (storage) {
    case AffineStorage::kFoldedScaleShift:
      // Scale and shift alternate in groups of four floats, so shift starts 16 bytes in and both
      // advance 8 floats per group: channels 4 to 7 have their scales at byte 32 and their shifts
      // at byte 48.
      return ChannelAffine{nullptr, FloatAt(region, offset), FloatAt(region, offset + 16), 8};
    case AffineStorage::kShiftScaleBias:
      return ChannelAffine{FloatAt(region, offset + 2 * array_bytes),
                           FloatAt(region, offset + array_bytes), FloatAt(region, offset), 4};
    case AffineStorage::kShiftScale:
      break;
  }
  return ChannelAffine{nullptr, FloatAt(region, offset + array_bytes), FloatAt(region, offset), 4};
}

}  // namespace

std::array<int64_t, kMaxBufferCount> ConstantBufferOffsets(const BufferDescriptor* table,
                                                           int count, uint64_t kernels_offset) {
  std::array<int64_t, kMaxBufferCount> offsets;
  offsets.fill(kNone);
  uint64_t next = kernels_offset;
  for (int i = 0; i < count && i < kMaxBufferCount; ++i) {
    // Buffers of other kinds keep kNone and take no space in the sum. From 1000, Constant sizes 64
    // and 32 with another kind between them give 1000, kNone, 1064.
    if (table[i].kind() != BufferKind::Constant) continue;
    offsets[i] = static_cast<int64_t>(next);
    next += table[i].size();
  }
  return offsets;
}

ConvWeights ResolveConvWeights(const ConvNetworkDescription& d, const BufferDescriptor* table,
                               const unsigned char* region, const unsigned char* first_region) {
  const auto offsets = ConstantBufferOffsets(table, d.buffer_count, d.kernels_offset);
  auto kernel = [&](int buffer) {
    // kNone is tested here as well because it must not be used as an array index.
    return buffer == kNone ? nullptr : FloatAt(region, offsets[buffer]);
  };
  ConvWeights w;
  w.stacking_weight = kernel(d.stacking_weight);
  w.input_kernel = kernel(d.input_kernel);
  w.down1_kernel = kernel(d.down1_kernel);
  w.down2_kernel = kernel(d.down2_kernel);
  w.up1_kernel = kernel(d.up1_kernel);
  w.up2_kernel = kernel(d.up2_kernel);
  w.output_kernel = kernel(d.output_kernel);
  w.norm1 = ArraysAffine(region, d.norm1);
  w.norm2 = ArraysAffine(region, d.norm2);
  w.norm3 = ArraysAffine(region, d.norm3);
  w.up_norm1 = ArraysAffine(region, d.up_norm1);
  w.up_norm2 = StoredAffine(region, d.up_norm2_storage, d.up_norm2, d.band_width);
  w.linear_bias = FloatAt(region, d.linear_bias);

  const int64_t array_bytes = 4 * d.band_width;
  for (int row = 0; row < kCoreLayers * kBands; ++row) {
    const CoreWeightRow& r = d.core_map[row];
    // Layers count from 1 in the map but from 0 in the array. Each row names its own slot, so the
    // order of the rows does not matter.
    CoreBandWeights& b = w.core[r.layer - 1][r.band];
    b.first_kernel = kernel(r.first_kernel);
    b.first_norm = StoredAffine(region, d.core_norm_storage, r.first_norm, d.band_width);
    b.merge_shift = FloatAt(region, r.merge);
    b.merge_scale = FloatAt(region, r.merge + array_bytes);
    b.merge_bias = FloatAt(region, r.merge + 2 * array_bytes);
    for (int j = 0; j < kBands; ++j) b.message_kernel[j] = kernel(r.message_kernel[j]);
    b.linear_bias_slice = FloatAt(region, r.linear_bias_slice);
  }
  w.merge_three4 = FloatAt(first_region, d.merge_three4_in_first_region);

  const OutputStageLayout& o = d.output;
  // Without four-wide channels these pointers stay null and the loop below covers every channel.
  if (o.four_wide_channels > 0) {
    w.exp4 = reinterpret_cast<const ClampedExp4Constants*>(region + o.four_wide_constants);
    w.output_bias = FloatAt(region, o.bias);
    w.output_scale = FloatAt(region, o.scale);
    w.output_offset = FloatAt(region, o.offset);
  }
  w.exp = reinterpret_cast<const ClampedExpConstants*>(first_region +
                                                       d.exp_constants_in_first_region);
  for (int64_t c = o.four_wide_channels; c < d.output_channels; ++c) {
    // Scalar entries count from the first channel after the four-wide ones: with 4 of 6 channels
    // four-wide, channels 4 and 5 use entries 0 and 1.
    const ScalarOutputOffsets& s = o.scalar[c - o.four_wide_channels];
    w.scalar_output[c - o.four_wide_channels] = ScalarOutputConstants{
        FloatAt(region, s.negated_bias), FloatAt(region, s.scale), FloatAt(region, s.offset)};
  }
  return w;
}

}  // namespace orlune
