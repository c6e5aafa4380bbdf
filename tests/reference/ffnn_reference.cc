#include "tests/reference/ffnn_reference.h"

#include <cstddef>
#include <utility>

#include "networks/weights/weight_data.h"
#include "tests/reference/reference_kernels.h"

namespace orlune::reference {

namespace {

// Byte offsets in the feed-forward network's weight region; matrices are [inputs][units].
constexpr std::size_t kW2 = 0, kW3 = 16777216, kW4 = 33554432, kW1 = 41943040;
constexpr std::size_t kB1 = 48807936, kB2 = 48816128, kB3 = 48824320, kB4 = 48832512;

const float* At(std::size_t offset) {
  return reinterpret_cast<const float*>(weights::FfnnRegion() + offset);
}

// relu(x · W + b) per frame; `bias` may be null (no bias), `rectify` false keeps the raw sum.
Signal Layer(const Signal& x, std::size_t w, const float* bias, int units, bool rectify) {
  Signal y = Conv(x, At(w), units, kDense);
  for (int f = 0; f < y.frames; ++f) {
    for (int j = 0; j < units; ++j) {
      const double v = y.at(f, j) + (bias != nullptr ? static_cast<double>(bias[j]) : 0.0);
      y.at(f, j) = rectify ? Relu(v) : v;
    }
  }
  return y;
}

}  // namespace

std::vector<double> ReferenceFFNN(const float* input, FfnnMutation mutation) {
  std::size_t w2 = kW2, w3 = kW3;
  if (mutation == FfnnMutation::kSwapW2W3) std::swap(w2, w3);
  const Signal x = SignalFromFloats(input, kFfnnFrames, kFfnnInputs);
  Signal a = Layer(x, kW1, At(kB1), 2048, true);
  a = Layer(a, w2, At(kB2), 2048, mutation != FfnnMutation::kNoRelu2);
  a = Layer(a, w3, mutation == FfnnMutation::kNoBias3 ? nullptr : At(kB3), 2048, true);
  a = Layer(a, kW4, At(kB4), kFfnnOutputs, mutation != FfnnMutation::kNoReluLast);
  return std::move(a.values);
}

}  // namespace orlune::reference
