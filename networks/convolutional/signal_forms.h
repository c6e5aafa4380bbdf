// Element-wise signal forms run on the graph's thread between runtime calls.
#pragma once

#include <cstdint>

#include "networks/convolutional/pass_stores.h"

namespace orlune {

// y[r] = x[mirror(r - 3)] for r < frames + 6: frames 2, 1, 0, 0 .. frames-1, frames-1,
// frames-2, frames-3 (the edge frame repeated). x and y are [..][channels], frames >= 3.
// y is stored as `stores` asks (pass_stores.h), for both copies here.
void MirrorPad3(const float* x, int64_t frames, int64_t channels, float* y,
                Stores stores = Stores::kCached);

// out[i][1024·q + j] = x[4i + q][first_column + j]: rows of 4096 from groups of 4 frames.
// x is [frames][features], frames a multiple of 4, first_column + 1024 <= features.
void FrameStacking(const float* x, int64_t frames, int64_t features, int64_t first_column,
                   float* out, Stores stores = Stores::kCached);

}  // namespace orlune
