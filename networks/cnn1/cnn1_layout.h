// The first convolutional network as data: 1,000 frames of 1,030 features in, 1,000 frames of
// 6 values out; bands of 64 channels over 250 steps. Offsets of weights are bytes from the start
// of the network's weight region; offsets of places are bytes within the named buffer.
#pragma once

#include "networks/compiled_networks.h"
#include "networks/convolutional/conv_network_description.h"

namespace orlune::cnn1_layout {

// The weight region: literal pool, the Constant buffers' tensors, per-channel arrays.
inline constexpr uint64_t kKernelsOffset = 19'104;
inline constexpr uint64_t kArraysOffset = 28'034'208;
inline constexpr int64_t kLinearBias = 28'051'872;  // c; band k's slice is 256·k bytes further

// The core weight map: for each layer and band, the first-convolution kernel (buffer), its
// folded normalisation block (literal pool), the merge triple (t at the offset, s 256 bytes and
// b 512 bytes further), the message kernel (buffer) from each source band j, and c_k.
inline constexpr CoreWeightRow kCoreWeightMap[kCoreRows] = {
    {1, 0, 25, 512, 28'049'568, {38, 37, kNone, kNone}, 28'051'872},
    {1, 1, 15, 2'048, 28'048'800, {26, 24, 23, kNone}, 28'052'128},
    {1, 2, 9, 1'024, 28'047'264, {kNone, 16, 14, 13}, 28'052'384},
    {1, 3, 7, 0, 28'046'496, {kNone, kNone, 10, 8}, 28'052'640},
    {2, 0, 39, 3'600, 28'052'896, {52, 51, kNone, kNone}, 28'051'872},
    {2, 1, 27, 4'112, 28'051'104, {40, 36, 35, kNone}, 28'052'128},
    {2, 2, 17, 2'576, 28'050'336, {kNone, 28, 22, 21}, 28'052'384},
    {2, 3, 11, 1'536, 28'048'032, {kNone, kNone, 18, 12}, 28'052'640},
    {3, 0, 53, 5'648, 28'069'792, {66, 65, kNone, kNone}, kNone},
    {3, 1, 41, 6'160, 28'064'416, {54, 50, 49, kNone}, kNone},
    {3, 2, 29, 4'624, 28'059'040, {kNone, 42, 34, 33}, kNone},
    {3, 3, 19, 3'088, 28'053'664, {kNone, kNone, 30, 20}, kNone},
    {4, 0, 67, 6'672, 28'070'560, {80, 79, kNone, kNone}, kNone},
    {4, 1, 55, 7'184, 28'065'184, {68, 64, 63, kNone}, kNone},
    {4, 2, 43, 8'208, 28'059'808, {kNone, 56, 48, 47}, kNone},
    {4, 3, 31, 5'136, 28'054'432, {kNone, kNone, 44, 32}, kNone},
    {5, 0, 81, 7'696, 28'071'328, {94, 93, kNone, kNone}, kNone},
    {5, 1, 69, 8'720, 28'065'952, {82, 78, 77, kNone}, kNone},
    {5, 2, 57, 9'744, 28'060'576, {kNone, 70, 62, 61}, kNone},
    {5, 3, 45, 11'280, 28'055'200, {kNone, kNone, 58, 46}, kNone},
    {6, 0, 95, 9'232, 28'072'096, {108, 107, kNone, kNone}, kNone},
    {6, 1, 83, 10'256, 28'066'720, {96, 92, 91, kNone}, kNone},
    {6, 2, 71, 11'792, 28'061'344, {kNone, 84, 76, 75}, kNone},
    {6, 3, 59, 13'328, 28'055'968, {kNone, kNone, 72, 60}, kNone},
    {7, 0, 109, 10'768, 28'072'864, {120, 119, kNone, kNone}, kNone},
    {7, 1, 97, 12'304, 28'067'488, {110, 106, 105, kNone}, kNone},
    {7, 2, 85, 13'840, 28'062'112, {kNone, 98, 90, 89}, kNone},
    {7, 3, 73, 15'376, 28'056'736, {kNone, kNone, 86, 74}, kNone},
    {8, 0, 121, 12'816, 28'073'632, {128, 127, kNone, kNone}, kNone},
    {8, 1, 111, 14'352, 28'068'256, {122, 118, 117, kNone}, kNone},
    {8, 2, 99, 15'888, 28'062'880, {kNone, 112, 104, 103}, kNone},
    {8, 3, 87, 16'912, 28'057'504, {kNone, kNone, 100, 88}, kNone},
    {9, 0, 129, 14'864, 28'074'400, {132, 131, kNone, kNone}, kNone},
    {9, 1, 123, 16'400, 28'069'024, {130, 126, 125, kNone}, kNone},
    {9, 2, 113, 17'424, 28'063'648, {kNone, 124, 116, 115}, kNone},
    {9, 3, 101, 17'936, 28'058'272, {kNone, kNone, 114, 102}, kNone},
};
static_assert(CoreMapIsWellFormed(kCoreWeightMap, 64, kLinearBias));

// The core's own working values: places of 64,000 bytes ([250][64]) in the scratch buffer,
// clear of S (6,192,720 up) and of the band states (places 74, 75, 76 and 81); places 0 to 3
// receive R.
inline constexpr uint64_t kPlace = 64'000;

constexpr ConvNetworkDescription MakeDescription() {
  ConvNetworkDescription d{};
  d.input_frames = 1000;
  d.features = 1030;
  d.conv_channels = 512;
  d.band_width = 64;
  d.output_channels = 6;

  d.buffer_count = cnn1_buffers::kCount;
  d.input_buffer = cnn1_buffers::kInput;
  d.output_buffer = cnn1_buffers::kOutput;
  d.result_buffer = cnn1_buffers::kResult;
  d.scratch_buffer = cnn1_buffers::kScratch;

  d.kernels_offset = kKernelsOffset;
  d.input_kernel = 0;
  d.stacking_weight = 1;
  d.down1_kernel = 3;
  d.down2_kernel = 4;
  d.up1_kernel = 5;
  d.up2_kernel = 6;
  d.output_kernel = cnn1_buffers::kOutputKernel;
  d.norm1 = {28'038'304, 28'036'256, 28'034'208};  // bias, scale, shift
  d.norm2 = {28'042'400, 28'041'376, 28'040'352};
  d.norm3 = {28'045'472, 28'044'448, 28'043'424};
  d.linear_bias = kLinearBias;
  d.up_norm1 = {kNone, 28'075'680, 28'075'168};
  d.up_norm2_storage = AffineStorage::kFoldedScaleShift;
  d.up_norm2 = 18'464;
  d.core_norm_storage = AffineStorage::kFoldedScaleShift;
  d.core_map = kCoreWeightMap;
  d.merge_three4_in_first_region = 2'560;
  d.exp_constants_in_first_region = 18'980;

  // Six channels one at a time from the literal pool: -b_c, A_c, D_c (channels 1 and 4 share
  // A and D); channel 0 adds input column 0.
  d.output.four_wide_channels = 0;
  d.output.four_wide_constants = kNone;
  d.output.bias = d.output.scale = d.output.offset = kNone;
  d.output.scalar[0] = {18'976, 19'036, 19'040};
  d.output.scalar[1] = {19'044, 19'048, 19'052};
  d.output.scalar[2] = {19'056, 19'060, 19'064};
  d.output.scalar[3] = {19'068, 19'072, 19'076};
  d.output.scalar[4] = {19'080, 19'048, 19'052};
  d.output.scalar[5] = {19'084, 19'088, 19'092};
  d.output.residual_input_column0 = true;

  const int s = cnn1_buffers::kScratch;
  // Front end. X and Q share offset 0 (the product reads X before the pad); Q, Y_1 and S fill
  // the scratch buffer exactly during the input convolution.
  d.front.stacked = 0;
  d.front.linear_out = 6'192'720;
  d.front.padded_input = 0;
  d.front.y1 = 4'144'720;
  d.front.a1 = 0;
  d.front.y2 = 2'048'000;
  d.front.a2 = 0;
  d.front.y3 = 512'000;
  d.front.initial_state[0] = {s, 74 * kPlace};  // 4,736,000
  d.front.initial_state[1] = {s, 75 * kPlace};
  d.front.initial_state[2] = {s, 76 * kPlace};
  d.front.initial_state[3] = {s, 81 * kPlace};  // 5,184,000

  // Core: states updated in place; H_k in places 4 to 7, one band's messages in 8 to 10.
  for (int k = 0; k < kBands; ++k) {
    d.core.state[k] = d.front.initial_state[k];
    d.core.first_out[k] = (4 + k) * kPlace;
  }
  for (int n = 0; n < 3; ++n) d.core.message[n] = (8 + n) * kPlace;
  d.core.result = 0;

  // Back end: each value overwrites only values no longer needed.
  d.back.u1 = 256'000;
  d.back.v1 = 0;
  d.back.u2 = 257'536;
  d.back.v2 = 0;
  d.back.y_out = 257'536;
  return d;
}

inline constexpr ConvNetworkDescription kDescription = MakeDescription();
static_assert(PlacesAreApart(kDescription, 6'448'720));

}  // namespace orlune::cnn1_layout

namespace orlune {

// The first network's weights, resolved once per process against its buffer table.
const ConvWeights& CNN1Weights();

}  // namespace orlune
