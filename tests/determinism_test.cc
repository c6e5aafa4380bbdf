// Determinism: with a fixed thread count a network's output is bit-identical from run to run and
// from engine to engine, whatever ran before; across thread counts (1, 2 and every core) the
// outputs agree within a tolerance of the reference comparisons' kind, scaled to the output's
// range. Driven through the exports, as a host drives the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/reference/cnn_reference.h"
#include "tests/reliability_support.h"

namespace orlune::reliability {
namespace {

// Accepted difference between thread counts, as a fraction of an output channel's range (for
// the feed-forward network, of the whole block's range). A wrong tile or a dropped term moves
// outputs by far more; reordered single-precision sums by far less.
constexpr double kRelativeTolerance = 1e-4;

std::vector<int> ThreadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, cores};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

// Per output channel, the width of the range that channel's values are compared on.
std::vector<double> ChannelScales(size_t network, const std::vector<float>& sample) {
  if (network == 1) return reference::Cnn1OutputSpans();
  if (network == 2) return reference::Cnn2OutputSpans();
  // The feed-forward network's outputs are rectified activations without a fixed range: its own
  // range on the sample, for every channel.
  const auto [lo, hi] = std::minmax_element(sample.begin(), sample.end());
  return std::vector<double>(kNetworks[network].outputs, static_cast<double>(*hi - *lo));
}

struct Difference {
  double worst = 0;  // largest |a - b| / scale of its channel
  size_t worst_index = 0;
  size_t nan_mismatches = 0;
};

Difference Compare(const std::vector<float>& a, const std::vector<float>& b,
                   const std::vector<double>& scales) {
  Difference d;
  const size_t channels = scales.size();
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      d.nan_mismatches += std::isnan(a[i]) != std::isnan(b[i]);
      continue;
    }
    const double r = std::fabs(static_cast<double>(a[i]) - b[i]) / scales[i % channels];
    if (r > d.worst) d.worst = r, d.worst_index = i;
  }
  return d;
}

class DeterminismTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().error.empty()) << Lib().error;
  }
  const Network& net() const { return kNetworks[GetParam()]; }
  // Runs `input` and answers the output; records the answer in *answer.
  std::vector<float> RunOnce(nv_handle h, const std::vector<float>& input, int32_t* answer) {
    std::vector<float> out(net().output_floats, -777.0f);
    *answer = RunOn(net(), h, input.data(), out.data());
    return out;
  }
};

TEST_P(DeterminismTest, FixedThreadCountIsBitIdenticalAcrossRunsAndEngines) {
  const std::vector<float> input = RandomBlock(net().input_floats, 2024);
  const std::vector<float> other = RandomBlock(net().input_floats, 2025);
  for (int threads : ThreadCounts()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    HostEngine a(threads), b(threads);
    ASSERT_NE(a.handle(), 0u);
    ASSERT_NE(b.handle(), 0u);
    int32_t answers[4];
    const std::vector<float> first = RunOnce(a.handle(), input, &answers[0]);
    RunOnce(a.handle(), other, &answers[1]);
    const std::vector<float> again = RunOnce(a.handle(), input, &answers[2]);
    const std::vector<float> elsewhere = RunOnce(b.handle(), input, &answers[3]);
    for (int32_t answer : answers) ASSERT_EQ(answer, 1);
    EXPECT_TRUE(BitwiseEqual(first, again)) << "same engine, same input, another result";
    EXPECT_TRUE(BitwiseEqual(first, elsewhere)) << "another engine, same input, another result";
  }
}

TEST_P(DeterminismTest, ThreadCountsAgreeWithinTolerance) {
  const std::vector<float> input = RandomBlock(net().input_floats, 4048);
  std::vector<float> base;
  std::vector<double> scales;
  int32_t answer = -1;
  {
    HostEngine one(1);
    ASSERT_NE(one.handle(), 0u);
    base = RunOnce(one.handle(), input, &answer);
  }
  ASSERT_EQ(answer, 1);
  scales = ChannelScales(GetParam(), base);
  for (double s : scales) ASSERT_GT(s, 0.0) << "a channel without range cannot scale a tolerance";

  // The tolerance must be able to fail: another input moves the output by far more.
  {
    HostEngine one(1);
    const std::vector<float> moved =
        RunOnce(one.handle(), RandomBlock(net().input_floats, 4049), &answer);
    ASSERT_EQ(answer, 1);
    EXPECT_GT(Compare(base, moved, scales).worst, 100 * kRelativeTolerance);
  }

  for (int threads : ThreadCounts()) {
    if (threads == 1) continue;
    SCOPED_TRACE(std::to_string(threads) + " threads");
    HostEngine e(threads);
    ASSERT_NE(e.handle(), 0u);
    const std::vector<float> out = RunOnce(e.handle(), input, &answer);
    ASSERT_EQ(answer, 1);
    const Difference d = Compare(out, base, scales);
    std::printf("[ FIGURES ] %s, %d threads against 1: worst difference %.3g of the range "
                "(tolerance %.0e)%s\n",
                net().name, threads, d.worst, kRelativeTolerance,
                BitwiseEqual(out, base) ? ", bit-identical" : "");
    EXPECT_EQ(d.nan_mismatches, 0u);
    EXPECT_LE(d.worst, kRelativeTolerance)
        << "frame " << d.worst_index / net().outputs << ", channel "
        << d.worst_index % net().outputs << ": " << out[d.worst_index] << " against "
        << base[d.worst_index] << " with one thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, DeterminismTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kNetworks[info.param].name);
                         });

}  // namespace
}  // namespace orlune::reliability
