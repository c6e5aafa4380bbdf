// The runtime 2-D convolution of the compiled networks (a correlation: the kernel is applied as
// stored). Layouts, all row-major float32:
//   input  [batch][in_rows][in_cols][in_channels]
//   kernel [k_rows][k_cols][k_channels][k_filters]
//   output [batch][out_rows][out_cols][k_filters]
// The input is spread by the input dilations and padded with zeros; output position (y, x) reads
// extended input (y·stride_rows + i·k_dilation_rows, x·stride_cols + j·k_dilation_cols) under
// tap (i, j). Spreads the work over the pool that run_options names and returns when the whole
// output is written; output must not overlap input or kernel.
#pragma once

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {

void runtime_conv2d(const GraphRunOptions* run_options, float* output, const float* input,
                    const float* kernel, int64_t batch, int64_t in_rows, int64_t in_cols,
                    int64_t in_channels, int64_t k_rows, int64_t k_cols, int64_t k_channels,
                    int64_t k_filters, int64_t out_rows, int64_t out_cols, int64_t stride_rows,
                    int64_t stride_cols, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                    int64_t pad_right, int64_t in_dilation_rows, int64_t in_dilation_cols,
                    int64_t k_dilation_rows, int64_t k_dilation_cols, int64_t groups);

}  // namespace orlune
