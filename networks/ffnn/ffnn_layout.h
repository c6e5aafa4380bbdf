// Where the feed-forward network's tensors lie in its weight region, and how its scratch buffer
// is split. Weight matrices are [inputs][units], row-major.
#pragma once

#include <cstdint>

namespace orlune::ffnn_layout {

inline constexpr int64_t kFrames = 50;
inline constexpr int64_t kInputValues = 838;
inline constexpr int64_t kOutputValues = 1024;

struct Layer {
  int64_t inputs;
  int64_t units;
  uint64_t weight_offset;  // bytes from the start of the region
  uint64_t bias_offset;
  bool last;
};

// In layer order; the matrices are stored W2, W3, W4, W1, then b1 to b4.
inline constexpr Layer kLayers[4] = {
    {838, 2048, 41943040, 48807936, false},
    {2048, 2048, 0, 48816128, false},
    {2048, 2048, 16777216, 48824320, false},
    {2048, 1024, 33554432, 48832512, true},
};

// Scratch: the activation half A, then the product half P, each room for [50][2048].
inline constexpr uint64_t kActivationOffset = 0;
inline constexpr uint64_t kProductOffset = 409600;

}  // namespace orlune::ffnn_layout
