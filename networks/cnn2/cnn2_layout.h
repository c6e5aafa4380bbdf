// The second convolutional network as data: 800 frames of 1,036 features in, 800 frames of 71
// values out; bands of 256 channels over 200 steps. Offsets of weights are bytes from the start
// of the network's weight region; offsets of places are bytes within the named buffer.
#pragma once

#include "networks/compiled_networks.h"
#include "networks/convolutional/conv_network_description.h"

namespace orlune::cnn2_layout {

// The weight region: four-lane and folded output constants, the Constant buffers' tensors,
// per-channel arrays. The merge factor 3.0 and the exponential's single-lane constants are read
// from the first network's literal pool.
inline constexpr uint64_t kKernelsOffset = 288;
inline constexpr uint64_t kArraysOffset = 179'111'200;
inline constexpr int64_t kLinearBias = 179'203'360;  // c; band k's slice is 1,024·k bytes further

// The core weight map: for each layer and band, the first-convolution kernel (buffer), its
// normalisation triple (t' at the offset, s' 1,024 bytes and b' 2,048 bytes further), the merge
// triple (t, s, b likewise), the message kernel (buffer) from each source band j, and c_k.
inline constexpr CoreWeightRow kCoreWeightMap[kCoreRows] = {
    {1, 0, 25, 179'151'136, 179'181'856, {38, 37, kNone, kNone}, 179'203'360},
    {1, 1, 15, 179'163'424, 179'178'784, {26, 24, 23, kNone}, 179'204'384},
    {1, 2, 9, 179'154'208, 179'166'496, {kNone, 16, 14, 13}, 179'205'408},
    {1, 3, 7, 179'148'064, 179'157'280, {kNone, kNone, 10, 8}, 179'206'432},
    {2, 0, 39, 179'184'928, 179'207'456, {52, 51, kNone, kNone}, 179'203'360},
    {2, 1, 27, 179'188'000, 179'200'288, {40, 36, 35, kNone}, 179'204'384},
    {2, 2, 17, 179'169'568, 179'191'072, {kNone, 28, 22, 21}, 179'205'408},
    {2, 3, 11, 179'160'352, 179'172'640, {kNone, kNone, 18, 12}, 179'206'432},
    {3, 0, 53, 179'210'528, 179'351'840, {66, 65, kNone, kNone}, kNone},
    {3, 1, 41, 179'213'600, 179'330'336, {54, 50, 49, kNone}, kNone},
    {3, 2, 29, 179'194'144, 179'308'832, {kNone, 42, 34, 33}, kNone},
    {3, 3, 19, 179'175'712, 179'287'328, {kNone, kNone, 30, 20}, kNone},
    {4, 0, 67, 179'216'672, 179'354'912, {80, 79, kNone, kNone}, kNone},
    {4, 1, 55, 179'219'744, 179'333'408, {68, 64, 63, kNone}, kNone},
    {4, 2, 43, 179'225'888, 179'311'904, {kNone, 56, 48, 47}, kNone},
    {4, 3, 31, 179'197'216, 179'290'400, {kNone, kNone, 44, 32}, kNone},
    {5, 0, 81, 179'222'816, 179'357'984, {94, 93, kNone, kNone}, kNone},
    {5, 1, 69, 179'228'960, 179'336'480, {82, 78, 77, kNone}, kNone},
    {5, 2, 57, 179'235'104, 179'314'976, {kNone, 70, 62, 61}, kNone},
    {5, 3, 45, 179'244'320, 179'293'472, {kNone, kNone, 58, 46}, kNone},
    {6, 0, 95, 179'232'032, 179'361'056, {108, 107, kNone, kNone}, kNone},
    {6, 1, 83, 179'238'176, 179'339'552, {96, 92, 91, kNone}, kNone},
    {6, 2, 71, 179'247'392, 179'318'048, {kNone, 84, 76, 75}, kNone},
    {6, 3, 59, 179'256'608, 179'296'544, {kNone, kNone, 72, 60}, kNone},
    {7, 0, 109, 179'241'248, 179'364'128, {120, 119, kNone, kNone}, kNone},
    {7, 1, 97, 179'250'464, 179'342'624, {110, 106, 105, kNone}, kNone},
    {7, 2, 85, 179'259'680, 179'321'120, {kNone, 98, 90, 89}, kNone},
    {7, 3, 73, 179'268'896, 179'299'616, {kNone, kNone, 86, 74}, kNone},
    {8, 0, 121, 179'253'536, 179'367'200, {128, 127, kNone, kNone}, kNone},
    {8, 1, 111, 179'262'752, 179'345'696, {122, 118, 117, kNone}, kNone},
    {8, 2, 99, 179'271'968, 179'324'192, {kNone, 112, 104, 103}, kNone},
    {8, 3, 87, 179'278'112, 179'302'688, {kNone, kNone, 100, 88}, kNone},
    {9, 0, 129, 179'265'824, 179'370'272, {132, 131, kNone, kNone}, kNone},
    {9, 1, 123, 179'275'040, 179'348'768, {130, 126, 125, kNone}, kNone},
    {9, 2, 113, 179'281'184, 179'327'264, {kNone, 124, 116, 115}, kNone},
    {9, 3, 101, 179'284'256, 179'305'760, {kNone, kNone, 114, 102}, kNone},
};
static_assert(CoreMapIsWellFormed(kCoreWeightMap, 256, kLinearBias));

// Places of 204,800 bytes ([200][256]) in the scratch buffer: the core's own values in places 4
// to 10 (clear of S, which overlaps places 32 to 36 until layer 2 is merged), the band states in
// places 73 to 76; places 0 to 3 receive R.
inline constexpr uint64_t kPlace = 204'800;

constexpr ConvNetworkDescription MakeDescription() {
  ConvNetworkDescription d{};
  d.input_frames = 800;
  d.features = 1036;
  d.conv_channels = 1024;
  d.band_width = 256;
  d.output_channels = 71;

  d.buffer_count = cnn2_buffers::kCount;
  d.input_buffer = cnn2_buffers::kInput;
  d.output_buffer = cnn2_buffers::kOutput;
  d.result_buffer = cnn2_buffers::kResult;
  d.scratch_buffer = cnn2_buffers::kScratch;

  d.kernels_offset = kKernelsOffset;
  d.input_kernel = 0;
  d.stacking_weight = 1;
  d.down1_kernel = 2;
  d.down2_kernel = 3;
  d.up1_kernel = 4;
  d.up2_kernel = 6;
  d.output_kernel = cnn2_buffers::kOutputKernel;
  d.norm1 = {179'119'392, 179'115'296, 179'111'200};  // bias, scale, shift
  d.norm2 = {179'131'680, 179'127'584, 179'123'488};
  d.norm3 = {179'143'968, 179'139'872, 179'135'776};
  d.linear_bias = kLinearBias;
  d.up_norm1 = {kNone, 179'375'392, 179'373'344};
  d.up_norm2_storage = AffineStorage::kShiftScale;
  d.up_norm2 = 179'377'440;
  d.core_norm_storage = AffineStorage::kShiftScaleBias;
  d.core_map = kCoreWeightMap;
  d.merge_three4_in_first_region = 2'560;
  d.exp_constants_in_first_region = 18'980;

  // Channels 0 to 67 four at a time from the arrays b, A, D (72 floats each); 68 to 70 one at a
  // time from their negated biases and the folded pair A', D' that serves all three.
  d.output.four_wide_channels = 68;
  d.output.four_wide_constants = 0;
  d.output.offset = 179'379'488;
  d.output.scale = 179'379'776;
  d.output.bias = 179'380'064;
  d.output.scalar[0] = {256, 260, 264};
  d.output.scalar[1] = {268, 260, 264};
  d.output.scalar[2] = {272, 260, 264};
  d.output.residual_input_column0 = false;

  const int s = cnn2_buffers::kScratch;
  // Front end. X and Q share offset 0 (the product reads X before the pad); band 3's initial
  // state lives in the output buffer until layer 1 has read it.
  d.front.stacked = 0;
  d.front.linear_out = 6'616'864;
  d.front.padded_input = 0;
  d.front.y1 = 3'340'064;
  d.front.a1 = 0;
  d.front.y2 = 3'276'800;
  d.front.a2 = 0;
  d.front.y3 = 1'638'400;
  d.front.initial_state[0] = {s, 73 * kPlace};  // 14,950,400
  d.front.initial_state[1] = {s, 74 * kPlace};
  d.front.initial_state[2] = {s, 75 * kPlace};
  d.front.initial_state[3] = {cnn2_buffers::kOutput, 0};

  // Core: states from layer 1 on in places 73 to 76, updated in place; H_k in places 4 to 7,
  // one band's messages in 8 to 10.
  for (int k = 0; k < kBands; ++k) {
    d.core.state[k] = {s, (73 + k) * kPlace};
    d.core.first_out[k] = (4 + k) * kPlace;
  }
  for (int n = 0; n < 3; ++n) d.core.message[n] = (8 + n) * kPlace;
  d.core.result = 0;

  // Back end: each value overwrites only values no longer needed.
  d.back.u1 = 819'200;
  d.back.v1 = 0;
  d.back.u2 = 825'344;
  d.back.v2 = 0;
  d.back.y_out = 825'344;
  return d;
}

inline constexpr ConvNetworkDescription kDescription = MakeDescription();
static_assert(PlacesAreApart(kDescription, 15'769'600));

}  // namespace orlune::cnn2_layout

namespace orlune {

// The second network's weights, resolved once per process against its buffer table.
const ConvWeights& CNN2Weights();

}  // namespace orlune
