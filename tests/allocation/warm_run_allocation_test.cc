// Heap allocations of warm runs: once an engine has run a network twice from a calling thread,
// further runs of that network from that thread allocate nothing, neither on the calling thread
// nor on the engine's workers, at one thread, a few and every core. This holds with the in-place
// product kernels (AVX2 with FMA, AVX-512), each tested where the processor runs it; oneDNN's
// sgemm, the only kernel of a processor without AVX2, allocates a packing buffer on every call,
// which the counter's own check below relies on to show that it sees the library's allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "neural_voice.h"
#include "networks/runtime/sgemm_kernels.h"
#include "tests/allocation/allocation_counter.h"
#include "tests/forced_sgemm_kernel.h"
#include "tests/reference/network_harness.h"

namespace orlune {
namespace {

using allocation::AllocationTally;

struct NetworkRun {
  const char* name;
  bool (NeuralVoice::*run)(const float*, float*);
  size_t input_floats, output_floats;
};

const NetworkRun kNetworks[] = {
    {"FFNN", &NeuralVoice::RunFFNN, NV_FFNN_INPUT_FLOATS, NV_FFNN_OUTPUT_FLOATS},
    {"CNN1", &NeuralVoice::RunCNN1, NV_CNN1_INPUT_FLOATS, NV_CNN1_OUTPUT_FLOATS},
    {"CNN2", &NeuralVoice::RunCNN2, NV_CNN2_INPUT_FLOATS, NV_CNN2_OUTPUT_FLOATS},
};
constexpr size_t kCNN1 = 1;

// Runs before the counted ones: the first run of an engine is where anything lazily made on
// first use would be made.
constexpr int kWarmingRuns = 2;
constexpr int kCountedRuns = 3;

std::vector<int> ThreadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 3, cores};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

// What `counted_runs` runs of `network` on a new engine of `threads` allocate, after the warming
// runs; a failed run is reported as a test failure.
AllocationTally CountWarmRuns(const NetworkRun& network, int threads, int counted_runs) {
  NeuralVoice engine(threads);
  if (engine.network == nullptr) {
    ADD_FAILURE() << "no engine of " << threads << " threads";
    return {};
  }
  const std::vector<float> input = reference::RandomBlock(network.input_floats, 20221226);
  std::vector<float> output(network.output_floats);
  bool all_ran = true;
  for (int i = 0; i < kWarmingRuns; ++i) {
    all_ran &= (engine.*network.run)(input.data(), output.data());
  }
  allocation::StartCounting();
  for (int i = 0; i < counted_runs; ++i) {
    all_ran &= (engine.*network.run)(input.data(), output.data());
  }
  const AllocationTally tally = allocation::StopCounting();
  EXPECT_TRUE(all_ran) << network.name << " at " << threads << " threads: a run failed";
  return tally;
}

std::string Describe(const AllocationTally& t) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%llu allocations, %.3f MB (%llu of them off the calling thread)",
                static_cast<unsigned long long>(t.calls), t.bytes / 1e6,
                static_cast<unsigned long long>(t.off_caller_calls));
  return text;
}

class WarmRunTest : public ::testing::TestWithParam<size_t> {};

TEST_P(WarmRunTest, AllocatesNothingWithAnInPlaceKernel) {
  const NetworkRun& network = kNetworks[GetParam()];
  bool any_kernel = false;
  for (SgemmKernel kernel : RunnableSgemmKernels()) {
    if (!SgemmKernelEntryFor(kernel).reads_b_in_place) continue;
    ForcedSgemmKernel forced(kernel);
    ASSERT_TRUE(forced.forced());
    any_kernel = true;
    for (int threads : ThreadCounts()) {
      const AllocationTally t = CountWarmRuns(network, threads, kCountedRuns);
      EXPECT_EQ(t.calls, 0u) << network.name << ", " << SgemmKernelEntryFor(kernel).name
                             << " kernel, " << threads << " threads: " << kCountedRuns
                             << " warm runs made " << Describe(t);
    }
  }
  if (any_kernel) {
    EXPECT_TRUE(ActiveSgemmKernel().reads_b_in_place)
        << "this processor runs an in-place kernel, yet the probe chose "
        << ActiveSgemmKernel().name;
  } else {
    GTEST_SKIP() << "this processor has neither AVX2 with FMA nor AVX-512: every product takes "
                    "oneDNN's sgemm, which allocates a packing buffer on every call, and there "
                    "is no in-place kernel to run";
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, WarmRunTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kNetworks[info.param].name);
                         });

// The counter sees what the library's dependencies allocate on the engine's workers: with
// oneDNN's sgemm forced, warm runs allocate its packing buffers, on the workers too. Without
// this, a counter that missed them would let the test above pass on any kernel.
TEST(AllocationCounterTest, SeesOneDnnPackingBuffersOnWorkers) {
  ForcedSgemmKernel forced(SgemmKernel::kOneDnn);
  ASSERT_TRUE(forced.forced());
  for (int threads : {1, 3}) {
    const AllocationTally t = CountWarmRuns(kNetworks[kCNN1], threads, 1);
    std::printf("[ FIGURES ] CNN1 with oneDNN's sgemm, %d threads: one warm run made %s\n",
                threads, Describe(t).c_str());
    EXPECT_GT(t.calls, 0u) << threads << " threads";
    if (threads > 1) {
      EXPECT_GT(t.off_caller_calls, 0u) << "no allocation counted on a worker";
    }
  }
}

}  // namespace
}  // namespace orlune
