// The back end of the convolutional networks: from the core's result R ([T][4C]) to the output
// block ([4T][M]) and the result tuple.
//   U_1 = ConvUp2(R), V_1 = relu(U_1·s + t), U_2 = ConvUp2(V_1),
//   V_2 = MirrorPad3(relu(U_2·s + t)) in one pass, Y_o = Conv7Valid(V_2),
//   O = ScaledLogistic(Y_o) per channel (channel 0 adding input column 0 where the network says).
// Runs on the calling thread; the three convolutions go to runtime_conv2d with run_options.
#pragma once

#include <cstdint>

#include "networks/convolutional/conv_network_description.h"
#include "networks/graph_run_options.h"

namespace orlune {

void RunBackEnd(const ConvNetworkDescription& d, const ConvWeights& w,
                const GraphRunOptions* run_options, void** buffers);

// y[p] = relu(affine(x[src(p)])) for the frames + 6 padded frames, src as MirrorPad3's
// (2, 1, 0, 0 .. frames - 1, frames - 1, frames - 2, frames - 3); the edge frames are normalised
// again from their sources. x [frames][channels], channels a multiple of 4, frames >= 3. y is
// stored as `stores` asks (pass_stores.h): streamed where y and its rows allow.
void AffineReluMirrorPad3(const float* x, int64_t frames, int64_t channels,
                          const ChannelAffine& a, float* y, Stores stores = Stores::kCached);

// The output stage over [frames][M] (M = d.output_channels): channels below
// d.output.four_wide_channels four at a time, the rest one at a time; residual is the input
// block (row stride `features`) whose column 0 enters channel 0, or null.
void OutputStage(const ConvNetworkDescription& d, const ConvWeights& w, const float* y,
                 const float* residual, float* out, int64_t frames);

}  // namespace orlune
