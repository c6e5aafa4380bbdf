// The checks both convolutional network tests make: the compiled network against the reference on
// a few input blocks, and each deliberate fault of the reference against the tolerance.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "networks/compiled_function.h"
#include "tests/reference/cnn_reference.h"
#include "tests/reference/network_harness.h"
#include "tests/reference/reference_kernels.h"

namespace orlune::reference {

struct CnnUnderTest {
  const char* name;
  int frames, features, outputs;
  uint64_t buffer_count;
  std::vector<double> (*reference)(const float*, const ReferenceOptions&);
  std::vector<double> spans;  // per output channel
  double tolerance;           // largest accepted |network − reference| / span
};

struct InputBlock {
  std::string name;
  std::vector<float> values;
};

// Random features in [−1, 1) from a fixed seed; all zeros; random with NaN in one frame, in
// column 0 (which the first network also adds to its output channel 0) and in a stacked column.
inline std::vector<InputBlock> TestBlocks(const CnnUnderTest& n) {
  const std::size_t count = static_cast<std::size_t>(n.frames) * n.features;
  std::vector<InputBlock> blocks;
  blocks.push_back({"random", RandomBlock(count, 20221226)});
  blocks.push_back({"zeros", std::vector<float>(count, 0.0f)});
  InputBlock nan{"NaN in one frame", RandomBlock(count, 7)};
  const std::size_t frame = static_cast<std::size_t>(n.frames) / 2 + 1;
  nan.values[frame * n.features + 0] = std::numeric_limits<float>::quiet_NaN();
  nan.values[frame * n.features + 700] = std::numeric_limits<float>::quiet_NaN();
  blocks.push_back(std::move(nan));
  return blocks;
}

inline std::string Where(const BlockDifference& d, int channels) {
  return "frame " + std::to_string(d.worst_index / channels) + ", channel " +
         std::to_string(d.worst_index % channels) + ": got " + std::to_string(d.got) +
         ", reference " + std::to_string(d.want);
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the network on each block (temporaries poisoned with NaN first) and compares it with the
// reference. A run that reports failure fails the test.
inline void ExpectNetworkMatchesReference(XlaCompiledCpuFunction& network, const CnnUnderTest& n) {
  const std::size_t out_count = static_cast<std::size_t>(n.frames) * n.outputs;
  for (InputBlock& block : TestBlocks(n)) {
    SCOPED_TRACE(block.name);
    const std::vector<float> original = block.values;
    PoisonTemporaries(network, n.buffer_count);
    std::vector<float> out;
    ASSERT_TRUE(RunNetwork(network, block.values, out_count, out)) << n.name << "'s run failed";
    EXPECT_EQ(0, std::memcmp(block.values.data(), original.data(), original.size() * sizeof(float)))
        << "the run modified its input block";
    if (block.name == "random") {
      // Same input, whatever the temporaries held: the run reads nothing it did not write.
      PoisonTemporaries(network, n.buffer_count);
      std::vector<float> again;
      ASSERT_TRUE(RunNetwork(network, block.values, out_count, again));
      EXPECT_EQ(0, std::memcmp(out.data(), again.data(), out.size() * sizeof(float)))
          << "two runs on the same block differ";
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<double> want = n.reference(original.data(), {});
    const double seconds = SecondsSince(start);
    const BlockDifference d = CompareBlock(out.data(), want, n.outputs, n.spans);
    std::printf(
        "[ %s ] %s: worst |network - reference| / span = %.3g (tolerance %.3g), "
        "%zu NaN outputs, reference %.2f s\n",
        n.name, block.name.c_str(), d.worst, n.tolerance, d.nans, seconds);
    EXPECT_EQ(d.nan_mismatches, 0u) << "NaN where the reference has none or the reverse, first at "
                                    << "frame " << d.first_nan_mismatch / n.outputs << ", channel "
                                    << d.first_nan_mismatch % n.outputs;
    EXPECT_LE(d.worst, n.tolerance) << Where(d, n.outputs);
  }
}

// Each mutation must move the reference's output by more than the tolerance somewhere: otherwise
// a network with that fault would pass the comparison above.
inline void ExpectMutationsVisible(const CnnUnderTest& n, const std::vector<CnnMutation>& mutations,
                                   const unsigned char* weights, std::size_t weight_bytes) {
  ASSERT_FALSE(AllZero(weights, weight_bytes)) << "the weight data is all zero: no fault shows";
  const std::vector<float> input =
      RandomBlock(static_cast<std::size_t>(n.frames) * n.features, 20221226);
  CnnIntermediates front;
  ReferenceOptions plain;
  plain.intermediates = &front;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<double> want = n.reference(input.data(), plain);
  std::printf("[ %s ] reference run: %.2f s\n", n.name, SecondsSince(start));
  for (const CnnMutation m : mutations) {
    ReferenceOptions options;
    options.mutation = m;
    // Faults of the front end need it run again; the others can start from its result.
    if (m != CnnMutation::kInputMirrorReflects && m != CnnMutation::kStackedColumnsShifted) {
      options.front_end = &front;
    }
    const std::vector<double> got = n.reference(input.data(), options);
    const BlockDifference d = CompareBlock(got, want, n.outputs, n.spans);
    std::printf("[ %s ] mutation \"%s\": worst difference / span = %.3g = %.3g x tolerance\n",
                n.name, CnnMutationName(m), d.worst, d.worst / n.tolerance);
    EXPECT_GT(d.worst, n.tolerance) << "mutation \"" << CnnMutationName(m)
                                    << "\" stays within the tolerance; " << Where(d, n.outputs);
  }
}

}  // namespace orlune::reference
