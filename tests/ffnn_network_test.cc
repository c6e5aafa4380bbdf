// The feed-forward network against its plain reference, and the independence of its frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "networks/compiled_networks.h"
#include "networks/weights/weight_data.h"
#include "tests/reference/ffnn_reference.h"
#include "tests/reference/network_harness.h"
#include "tests/reference/reference_kernels.h"

namespace orlune::reference {
namespace {

// A block holds its frames end to end, so input p of frame f sits at f * kFfnnInputs + p. The cast
// comes before the multiplication, so the product is computed as std::size_t.
constexpr std::size_t kInputs = static_cast<std::size_t>(kFfnnFrames) * kFfnnInputs;
constexpr std::size_t kOutputs = static_cast<std::size_t>(kFfnnFrames) * kFfnnOutputs;

// Accepted |network − reference| as a fraction of the block's largest output: the worst-case
// rounding of a single-precision sum of 2,048 products, 2,048 · 2^-24 ≈ 1.2e-4 of its terms'
// magnitude. Measured: under 1e-6. A swapped matrix, a missing bias or a missing rectification
// moves outputs by 0.2 to 1 of the largest output.
constexpr double kTolerance = 1e-4;

// Gives one divisor for the whole block. Infinities and NaNs are skipped, so a poisoned frame
// cannot spoil the scale of the others, and a block with no finite nonzero value gets 1.0 instead
// of a division by zero.
std::vector<double> BlockScale(const std::vector<double>& want) {
  double largest = 0.0;
  for (double v : want) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  return {largest > 0.0 ? largest : 1.0};
}

class FfnnNetworkTest : public ::testing::Test {
 protected:
  FfnnNetworkTest() { device_.AttachTo(network_); }

  // Takes its input by value, so the caller's block stays as it was. A failed run is recorded as a
  // test failure but still returns whatever `out` holds.
  std::vector<float> Run(std::vector<float> input) {
    std::vector<float> out;
    EXPECT_TRUE(RunNetwork(network_, input, kOutputs, out));
    return out;
  }

  FFNNNetwork network_;
  // Declared after network_, so it is destroyed first, while the network it was attached to still
  // exists.
  TestDevice device_{8};
};

TEST_F(FfnnNetworkTest, MatchesTheReference) {
  std::vector<std::pair<std::string, std::vector<float>>> blocks;
  blocks.emplace_back("random", RandomBlock(kInputs, 20221226));
  blocks.emplace_back("zeros", std::vector<float>(kInputs, 0.0f));
  blocks.emplace_back("NaN in frame 9", RandomBlock(kInputs, 5));
  // Input 400 of frame 9 in the block just appended.
  blocks.back().second[9 * kFfnnInputs + 400] = std::numeric_limits<float>::quiet_NaN();
  for (auto& [name, input] : blocks) {
    SCOPED_TRACE(name);
    // Kept because the run receives `input` itself. The reference reads this copy, so a run that
    // altered its input could not shift both results alike. The check below compares bytes because
    // a NaN never equals itself.
    const std::vector<float> original = input;
    PoisonTemporaries(network_, ffnn_buffers::kCount);
    std::vector<float> out;
    ASSERT_TRUE(RunNetwork(network_, input, kOutputs, out));
    EXPECT_EQ(0, std::memcmp(input.data(), original.data(), kInputs * sizeof(float)))
        << "the run modified its input block";
    const std::vector<double> want = ReferenceFFNN(original.data());
    const BlockDifference d = CompareBlock(out.data(), want, 1, BlockScale(want));
    std::printf(
        "[ FFNN ] %s: worst |network - reference| / largest output = %.3g (tolerance %.3g)\n",
        name.c_str(), d.worst, kTolerance);
    EXPECT_EQ(d.nan_mismatches, 0u) << "first at " << d.first_nan_mismatch;
    EXPECT_LE(d.worst, kTolerance)
        << "at frame " << d.worst_index / kFfnnOutputs << ", unit " << d.worst_index % kFfnnOutputs
        << ": got " << d.got << ", reference " << d.want;
    // Written as "not below zero" because the block with a NaN has NaN outputs, for which v >= 0
    // would be false.
    for (float v : out) ASSERT_FALSE(v < 0.0f) << "a rectified output below zero";
  }
}

TEST(FfnnReferenceTest, ToleranceSeesEveryMutation) {
  ASSERT_FALSE(AllZero(weights::FfnnRegion(), weights::kFfnnBytes))
      << "the weight data is all zero: no fault could show";
  const std::vector<float> input = RandomBlock(kInputs, 20221226);
  const std::vector<double> want = ReferenceFFNN(input.data());
  const std::vector<double> scale = BlockScale(want);
  for (const auto& [mutation, name] :
       {std::pair{FfnnMutation::kSwapW2W3, "W2 and W3 swapped"},
        std::pair{FfnnMutation::kNoBias3, "no bias in layer 3"},
        std::pair{FfnnMutation::kNoRelu2, "no rectification in layer 2"},
        std::pair{FfnnMutation::kNoReluLast, "no rectification of the output"}}) {
    const BlockDifference d = CompareBlock(ReferenceFFNN(input.data(), mutation), want, 1, scale);
    std::printf(
        "[ FFNN ] mutation \"%s\": worst difference / largest output = %.3g = %.3g x "
        "tolerance\n",
        name, d.worst, d.worst / kTolerance);
    EXPECT_GT(d.worst, kTolerance) << "mutation \"" << name << "\" stays within the tolerance";
  }
}

// Changing one input frame, or putting a NaN into it, changes that output frame only.
TEST_F(FfnnNetworkTest, FramesAreIndependent) {
  const std::vector<float> input = RandomBlock(kInputs, 99);
  const std::vector<float> base = Run(input);
  constexpr int kFrame = 31;
  for (const bool with_nan : {false, true}) {
    SCOPED_TRACE(with_nan ? "NaN" : "changed values");
    // A fresh copy per pass, so the NaN case does not inherit the scaled values.
    std::vector<float> changed = input;
    if (with_nan) {
      changed[kFrame * kFfnnInputs + 837] = std::numeric_limits<float>::quiet_NaN();
    } else {
      for (int p = 0; p < kFfnnInputs; ++p) changed[kFrame * kFfnnInputs + p] *= -0.5f;
    }
    const std::vector<float> out = Run(changed);
    ASSERT_EQ(out.size(), kOutputs);
    for (int f = 0; f < kFfnnFrames; ++f) {
      const float* got = &out[static_cast<std::size_t>(f) * kFfnnOutputs];
      const float* was = &base[static_cast<std::size_t>(f) * kFfnnOutputs];
      if (f != kFrame) {
        // Compared bit for bit, with no tolerance: even a rounding change in another frame fails.
        EXPECT_EQ(0, std::memcmp(got, was, kFfnnOutputs * sizeof(float))) << "frame " << f;
      } else if (with_nan) {
        int nans = 0;
        for (int j = 0; j < kFfnnOutputs; ++j) nans += std::isnan(got[j]) ? 1 : 0;
        // The single NaN must reach every unit of its frame, so a rectification that turned NaN
        // into zero would fail here.
        EXPECT_EQ(nans, kFfnnOutputs);
      } else {
        // One differing output is enough, since units rectified to zero in both runs may stay
        // equal.
        EXPECT_NE(0, std::memcmp(got, was, kFfnnOutputs * sizeof(float)));
      }
    }
  }
}

}  // namespace
}  // namespace orlune::reference
