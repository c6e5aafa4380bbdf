// The four convolutions over time that the convolutional networks are built from. Each is one
// runtime_conv2d call (batch 1, one row, time along the columns, one feature group).
// Signals are row-major [frames][channels]; kernels [taps][in_channels][out_channels], applied
// without reversal (tap 0 meets the earliest frame of its window); no bias.
#pragma once

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {

// 7 taps, stride 1, no padding: y[f] = Σ_j K_j·x[f + j]; in_frames - 6 frames out.
void Conv7Valid(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
                int64_t in_frames, int64_t in_channels, int64_t out_channels);
// 3 taps, stride 2, one zero frame after the end: y[f] = K_0·x[2f] + K_1·x[2f+1] + K_2·x[2f+2];
// in_frames (even) / 2 frames out.
void Conv3Down2(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
                int64_t in_frames, int64_t in_channels, int64_t out_channels);
// 3 taps, stride 1, one zero frame at each end: y[f] = K_0·x[f-1] + K_1·x[f] + K_2·x[f+1].
void Conv3Same(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
               int64_t in_frames, int64_t in_channels, int64_t out_channels);
// 3 taps over the input spread to every second frame: y[2v] = K_0·x[v-1] + K_2·x[v],
// y[2v+1] = K_1·x[v]; 2·in_frames frames out.
void ConvUp2(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
             int64_t in_frames, int64_t in_channels, int64_t out_channels);

}  // namespace orlune
