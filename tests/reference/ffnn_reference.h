// Reference of the feed-forward network: four dense layers with rectification, 838 → 2,048 →
// 2,048 → 2,048 → 1,024 units per frame, in double, reading the weights from their stored places.
#pragma once

#include <vector>

namespace orlune::reference {

inline constexpr int kFfnnFrames = 50;
inline constexpr int kFfnnInputs = 838;
inline constexpr int kFfnnOutputs = 1024;

// Deliberate faults, so that a test can show its tolerance sees them.
enum class FfnnMutation {
  kNone,
  kSwapW2W3,    // layers 2 and 3 exchange their weight matrices
  kNoBias3,     // layer 3 adds no bias
  kNoRelu2,     // layer 2 is not rectified
  kNoReluLast,  // the output layer is not rectified
};

// input: [50][838] floats. Returns [50][1024] values.
std::vector<double> ReferenceFFNN(const float* input, FfnnMutation mutation = FfnnMutation::kNone);

}  // namespace orlune::reference
