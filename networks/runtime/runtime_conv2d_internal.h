// The two evaluation paths behind runtime_conv2d, exposed so that tests and benchmarks can run
// each on its own: a plain loop over output positions that serves every parameter set, and the
// tap-by-tap matrix-product path for one-row convolutions along the columns.
#pragma once

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {
namespace conv_internal {

// The 21 size parameters of runtime_conv2d, in its order.
struct Conv2DShape {
  int64_t batch, in_rows, in_cols, in_channels;
  int64_t k_rows, k_cols, k_channels, k_filters;
  int64_t out_rows, out_cols;
  int64_t stride_rows, stride_cols;
  int64_t pad_top, pad_bottom, pad_left, pad_right;
  int64_t in_dilation_rows, in_dilation_cols;
  int64_t k_dilation_rows, k_dilation_cols;
  int64_t groups;
};

// Straight loops from the definition, float accumulation, tiles of output positions over the
// pool. Serves every shape, including feature groups (in_channels = groups·k_channels).
void Conv2DPlain(const IntraOpDevice& device, float* output, const float* input,
                 const float* kernel, const Conv2DShape& shape);

// Whether Conv2DTapGemm serves the shape: one image row in and out with a one-row kernel (time
// along the columns), one feature group, in_channels = k_channels > 0, strides and dilations
// of at least 1 and a bounded tap count. Batch, paddings and dilations along the columns are free.
bool TapGemmApplies(const Conv2DShape& shape);

// Each output frame as a sum over taps of input frame · K_tap, one GEMM per tap over a
// row-strided view of the input; input dilation splits the output frames into phases that each
// tap reads at a fixed input offset. Requires TapGemmApplies(shape). Tests may force a grid of
// row_tiles × col_tiles tiles per image to reach every tile boundary; 0 lets the cost model pick.
void Conv2DTapGemm(const IntraOpDevice& device, float* output, const float* input,
                   const float* kernel, const Conv2DShape& shape, int64_t row_tiles = 0,
                   int64_t col_tiles = 0);

// How many work items Conv2DTapGemm hands a pool of `threads` threads for `shape`: its tiles,
// where a last round of tiles would leave threads waiting with those tiles cut into pieces.
// For tests, which check that their cases reach the pieces.
int64_t TapGemmWorkItems(const Conv2DShape& shape, int64_t threads, int64_t row_tiles = 0,
                         int64_t col_tiles = 0);

}  // namespace conv_internal

// runtime_conv2d with the plain path forced: the same device check, then Conv2DPlain.
void runtime_conv2d_reference(const GraphRunOptions* run_options, float* output,
                              const float* input, const float* kernel, int64_t batch,
                              int64_t in_rows, int64_t in_cols, int64_t in_channels,
                              int64_t k_rows, int64_t k_cols, int64_t k_channels,
                              int64_t k_filters, int64_t out_rows, int64_t out_cols,
                              int64_t stride_rows, int64_t stride_cols, int64_t pad_top,
                              int64_t pad_bottom, int64_t pad_left, int64_t pad_right,
                              int64_t in_dilation_rows, int64_t in_dilation_cols,
                              int64_t k_dilation_rows, int64_t k_dilation_cols, int64_t groups);

}  // namespace orlune
