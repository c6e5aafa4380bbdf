#include "networks/convolutional/conv_forms.h"

#include "networks/runtime/runtime_conv2d.h"

namespace orlune {

namespace {

// One convolution over time: batch 1, one row, time along the columns, one feature group.
void ConvOverTime(const GraphRunOptions* run_options, float* y, const float* x,
                  const float* kernel, int64_t in_frames, int64_t in_channels,
                  int64_t out_channels, int64_t taps, int64_t stride, int64_t pad_left,
                  int64_t pad_right, int64_t in_dilation, int64_t out_frames) {
  runtime_conv2d(run_options, y, x, kernel, /*batch=*/1, /*in_rows=*/1, in_frames, in_channels,
                 /*k_rows=*/1, taps, in_channels, out_channels, /*out_rows=*/1, out_frames,
                 /*stride_rows=*/1, stride, /*pad_top=*/0, /*pad_bottom=*/0, pad_left, pad_right,
                 /*in_dilation_rows=*/1, in_dilation, /*k_dilation_rows=*/1,
                 /*k_dilation_cols=*/1, /*groups=*/1);
}

}  // namespace

void Conv7Valid(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
                int64_t in_frames, int64_t in_channels, int64_t out_channels) {
  ConvOverTime(run_options, y, x, kernel, in_frames, in_channels, out_channels, 7, 1, 0, 0, 1,
               in_frames - 6);
}

void Conv3Down2(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
                int64_t in_frames, int64_t in_channels, int64_t out_channels) {
  // The one zero on the right lets the last window fit: 8 frames become 9, windows start at 0, 2,
  // 4 and 6, and the last reads frames 6, 7 and the zero.
  ConvOverTime(run_options, y, x, kernel, in_frames, in_channels, out_channels, 3, 2, 0, 1, 1,
               in_frames / 2);
}

void Conv3Same(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
               int64_t in_frames, int64_t in_channels, int64_t out_channels) {
  ConvOverTime(run_options, y, x, kernel, in_frames, in_channels, out_channels, 3, 1, 1, 1, 1,
               in_frames);
}

void ConvUp2(const GraphRunOptions* run_options, float* y, const float* x, const float* kernel,
             int64_t in_frames, int64_t in_channels, int64_t out_channels) {
  // Spreading n frames gives 2n - 1 positions, and padding by 2 and 1 makes 2n + 2, which 3 taps
  // cover 2n times. The left 2 puts x[0] under tap 2 for output 0 and tap 1 for output 1.
  ConvOverTime(run_options, y, x, kernel, in_frames, in_channels, out_channels, 3, 1, 2, 1, 2,
               2 * in_frames);
}

}  // namespace orlune
