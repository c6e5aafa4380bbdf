// What the generated weights look like, in one table: for each role of a trained tensor, the
// distribution its values are drawn from. The aim is a trained network's statistics, so that
// activations keep a useful range through every layer and every term (each bias, each band,
// each merge) visibly moves the output. Tuning the generated network means editing this table.
//
// Working assumption for the inputs: feature blocks of roughly unit variance. Kernels are
// normal with standard deviation gain / sqrt(fan_in), fan_in = taps · input channels, so a gain
// of 1 keeps a linear layer's output variance equal to its input's mean square and a gain of
// sqrt(2) does so for inputs that are rectified (He initialisation).
#pragma once

#include <cstdint>

namespace orlune::weight_generator {

enum class Role : uint8_t {
  kNone,
  // Feed-forward network.
  kFfnnInputMatrix,
  kFfnnHiddenMatrix,
  kFfnnBias,
  // Convolutional networks: kernels and the stacking weight.
  kStackingWeight,
  kInputKernel,
  kDownKernel,
  kCoreKernel,         // resolved to kCoreFirstKernel or kCoreMessageKernel by the weight map
  kCoreFirstKernel,
  kCoreMessageKernel,
  kUpKernelFromCore,
  kUpKernel,
  kOutputKernel,
  // Convolutional networks: per-channel arrays.
  kFrontShift,
  kFrontScale,
  kFrontBias,
  kLinearBias,
  kCoreNormShift,
  kCoreNormScale,
  kCoreNormBias,
  kMergeShift,
  kMergeScale,
  kMergeBias,
  kBackShift,
  kBackScale,
  kOutputOffset,  // D of the second network
  kOutputScale,   // A
  kOutputBias,    // b
  kCount,
};

enum class Shape : uint8_t {
  kNone,
  kFanInNormal,  // normal, standard deviation a / sqrt(fan_in)
  kUniform,      // uniform on [a, b)
};

struct Distribution {
  Role role;  // the row's own role, checked against its index
  Shape shape;
  double a, b;
};

inline constexpr double kSqrt2 = 1.4142135623730951;

inline constexpr Distribution kDistributions[] = {
    {Role::kNone, Shape::kNone, 0, 0},

    // Layer 1 reads the raw features: gain 1 keeps the pre-activation at the input's scale.
    {Role::kFfnnInputMatrix, Shape::kFanInNormal, 1.0, 0},
    // Layers 2 to 4 read rectified units: He gain keeps the pre-activation variance steady.
    {Role::kFfnnHiddenMatrix, Shape::kFanInNormal, kSqrt2, 0},
    // Pre-activations have standard deviation about 1: a bias of up to 0.2 shifts a unit by a
    // visible fraction without deciding its sign.
    {Role::kFfnnBias, Shape::kUniform, -0.2, 0.2},

    // The stacked rows are raw features, 4,096 of them: gain 1 gives S about unit variance.
    {Role::kStackingWeight, Shape::kFanInNormal, 1.0, 0},
    // The input convolution reads raw (mirror-padded) features over 7 taps.
    {Role::kInputKernel, Shape::kFanInNormal, 1.0, 0},
    // The down-convolutions read rectified normalised signals: He gain.
    {Role::kDownKernel, Shape::kFanInNormal, kSqrt2, 0},
    {Role::kCoreKernel, Shape::kNone, 0, 0},
    // The first convolution reads a band state (non-negative, like a rectified signal): He gain,
    // so H has about the state's mean square.
    {Role::kCoreFirstKernel, Shape::kFanInNormal, kSqrt2, 0},
    // A message is linear in H and 2 or 3 of them are summed before the merge scale: gain 1
    // makes each message about H's mean square, and the merge scale sets the residual's size.
    {Role::kCoreMessageKernel, Shape::kFanInNormal, 1.0, 0},
    // An up-convolution output takes 1.5 taps on average (2 in even frames, 1 in odd ones) of
    // its 3: gain 2 = sqrt(2 · 3 / 1.5) keeps the He variance for rectified inputs. The first
    // one reads the core's result, whose mean square has grown over nine residual layers to
    // about 5² (simulated with unit inputs): 0.4 = 2 / 5 brings U_1 back to unit scale, as a
    // trained network's normalisation would.
    {Role::kUpKernelFromCore, Shape::kFanInNormal, 0.4, 0},
    {Role::kUpKernel, Shape::kFanInNormal, 2.0, 0},
    // The output convolution reads rectified signals over 7 taps: gain 1.5 gives y a spread of
    // about 1.2 (simulated), so y + b stays within ±3, the logistic's sensitive range, for about
    // 95% of the values while σ still spans most of (0, 1).
    {Role::kOutputKernel, Shape::kFanInNormal, 1.5, 0},

    // Normalisations after the front-end convolutions: trained batch norms fold to scales near 1
    // and small shifts; the bias is applied before the scale, so it too is at the input's scale.
    {Role::kFrontShift, Shape::kUniform, -0.1, 0.1},
    {Role::kFrontScale, Shape::kUniform, 0.7, 1.3},
    {Role::kFrontBias, Shape::kUniform, -0.2, 0.2},
    // c shifts S (about unit variance) before rectification and is re-injected three times: at
    // ±0.5 a missing or misplaced c changes z_k, and through it every band, by a visible amount.
    {Role::kLinearBias, Shape::kUniform, -0.5, 0.5},
    // The core's first-convolution normalisations.
    {Role::kCoreNormShift, Shape::kUniform, -0.1, 0.1},
    {Role::kCoreNormScale, Shape::kUniform, 0.7, 1.3},
    {Role::kCoreNormBias, Shape::kUniform, -0.3, 0.3},
    // Merge: u = (Σ messages + |N| · b) · s + t, then state = relu(u + state). A scale of 0.2 to
    // 0.4 on a sum of 2 or 3 messages keeps the residual step at about a third of the state's
    // size, so nine layers neither blow up nor wash out the initial state: simulated with unit
    // inputs, band states grow from rms 1.2 to about 5 over the nine layers (1.6 of it from the
    // two re-injections), with a fifth of the values rectified to zero in every layer.
    {Role::kMergeShift, Shape::kUniform, -0.1, 0.1},
    {Role::kMergeScale, Shape::kUniform, 0.2, 0.4},
    // The merge bias is counted once per message, so it is on the messages' scale: a bias
    // counted twice instead of three times moves u by b · s, a clear fraction of the step.
    {Role::kMergeBias, Shape::kUniform, -0.5, 0.5},
    // Normalisations after the up-convolutions.
    {Role::kBackShift, Shape::kUniform, -0.1, 0.1},
    {Role::kBackScale, Shape::kUniform, 0.7, 1.3},
    // Output stage of the second network: σ in (0, 1) is mapped to (σ - 0.01) · A + D; offsets
    // and ranges of the order of a few units, positive scales.
    {Role::kOutputOffset, Shape::kUniform, -1.0, 1.0},
    {Role::kOutputScale, Shape::kUniform, 0.5, 3.0},
    // The output bias shifts y (about unit spread) inside the logistic's sensitive range.
    {Role::kOutputBias, Shape::kUniform, -0.5, 0.5},
};
static_assert(sizeof(kDistributions) / sizeof(kDistributions[0]) ==
                  static_cast<int>(Role::kCount),
              "one distribution per role");

constexpr bool DistributionsInRoleOrder() {
  for (int i = 0; i < static_cast<int>(Role::kCount); ++i) {
    if (static_cast<int>(kDistributions[i].role) != i) return false;
  }
  return true;
}
static_assert(DistributionsInRoleOrder(), "kDistributions is indexed by Role");

inline const Distribution& DistributionOf(Role role) {
  return kDistributions[static_cast<int>(role)];
}

}  // namespace orlune::weight_generator
