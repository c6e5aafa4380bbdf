// The engine inside the library: how its pool is wired to the three networks, how engines made and
// ended in turn keep the pool's lingering workers, and what is left when building the pool or the
// network set fails (address space cut short in a child process).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "networks/runtime/parallel_for.h"
#include "neural_voice.h"
#include "tests/reliability_support.h"

namespace orlune {
namespace {

TEST(EngineTest, CompleteEngineAttachesItsDeviceToEveryNetwork) {
  NeuralVoice engine(3);
  ASSERT_NE(engine.thread_pool, nullptr);
  ASSERT_NE(engine.network, nullptr);
  const IntraOpDevice& device = engine.thread_pool->device;
  EXPECT_EQ(device.pool, &engine.thread_pool->pool);
  EXPECT_EQ(device.thread_count, 3);
  EXPECT_EQ(device.allocator, nullptr);
  const NeuralNetwork& n = *engine.network;
  EXPECT_EQ(n.ffnn.run_options().intra_op_thread_pool(), &device);
  EXPECT_EQ(n.cnn1.run_options().intra_op_thread_pool(), &device);
  EXPECT_EQ(n.cnn2.run_options().intra_op_thread_pool(), &device);

  struct Sizes {
    const std::vector<float>& input;
    size_t input_floats;
    uint64_t output_count, expected_output;
  };
  const Sizes sizes[] = {
      {n.ffnn_input, NV_FFNN_INPUT_FLOATS, n.ffnn_output_count, NV_FFNN_OUTPUT_FLOATS},
      {n.cnn1_input, NV_CNN1_INPUT_FLOATS, n.cnn1_output_count, NV_CNN1_OUTPUT_FLOATS},
      {n.cnn2_input, NV_CNN2_INPUT_FLOATS, n.cnn2_output_count, NV_CNN2_OUTPUT_FLOATS}};
  for (const Sizes& s : sizes) {
    EXPECT_EQ(s.input.size(), s.input_floats);
    EXPECT_EQ(s.output_count, s.expected_output);
    size_t nonzero = 0;
    for (float v : s.input) nonzero += v != 0.0f;
    EXPECT_EQ(nonzero, 0u) << "input arrays start zero-filled";
  }
}

TEST(EngineTest, EmptyEngineRefusesEveryRun) {
  NeuralVoice engine(0);
  EXPECT_EQ(engine.thread_pool, nullptr);
  EXPECT_EQ(engine.network, nullptr);
  float input[4] = {}, output[4] = {1, 2, 3, 4};
  EXPECT_FALSE(engine.RunFFNN(input, output));
  EXPECT_FALSE(engine.RunCNN1(input, output));
  EXPECT_FALSE(engine.RunCNN2(input, output));
  EXPECT_FALSE(engine.RunDURNN(input, output));
  EXPECT_EQ(output[0], 1.0f);
  EXPECT_EQ(output[3], 4.0f);
}

// Engines made and ended over a host's life, several hundred at addresses that keep changing
// (many more pools than the table of lingering workers holds at once): each engine's pool gets an
// entry on its first call, the last one as much as the first, and frees it when the engine ends.
TEST(EngineTest, EnginesMadeAndEndedKeepTheLingeringPath) {
  // Sanitized builds fill the engines' input arrays slowly; 100 is still well past the table.
  const int kCycles = reliability::kSanitized ? 100 : 300;
  std::set<const void*> addresses;
  // Each takes the storage that an ended engine's pool freed, so that the next pool lies elsewhere.
  std::vector<std::unique_ptr<char[]>> spacers;
  std::string errors;
  for (int i = 0; i < kCycles; ++i) {
    const Eigen::ThreadPoolInterface* pool = nullptr;
    {
      NeuralVoice engine(2);
      ASSERT_NE(engine.thread_pool, nullptr);
      pool = &engine.thread_pool->pool;
      addresses.insert(pool);
      std::atomic<int> tiles_run{0};
      auto tile = [&](int64_t) { tiles_run.fetch_add(1); };
      ParallelFor(engine.thread_pool->device, 4, TileFn(tile));
      if (tiles_run.load() != 4) errors += "cycle " + std::to_string(i) + ": tiles lost; ";
      if (!HoldsPoolEntry(pool)) errors += "cycle " + std::to_string(i) + ": no entry; ";
    }
    if (HoldsPoolEntry(pool)) errors += "cycle " + std::to_string(i) + ": entry kept; ";
    spacers.push_back(std::make_unique<char[]>(sizeof(ThreadPoolForNeuralVoice)));
  }
  EXPECT_EQ(errors, "");
  EXPECT_GT(addresses.size(), 80u) << "more pools than the table holds (64) must lie at as many "
                                       "addresses";
}

long AddressSpaceBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

// Sanitizer allocators reserve their own address space and abort instead of throwing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

enum class Stage { kNetworkSet, kPool };

// In the child: caps the address space at `headroom` bytes above what is mapped now, checks that
// the cap makes exactly `failing` throw, then builds an engine with 2 workers, and exits 0
// exactly when the engine came out empty with its workers joined.
[[noreturn]] void BuildUnderAddressLimit(long headroom, Stage failing) {
  const int threads_before = reliability::ProcessThreadCount();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(AddressSpaceBytes() + headroom);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
  try {
    ThreadPoolForNeuralVoice pool(2);
    if (failing == Stage::kPool) std::_Exit(14);
    try {
      NeuralNetwork network;
      std::_Exit(15);
    } catch (const std::bad_alloc&) {
    }
  } catch (const std::exception&) {
    if (failing == Stage::kNetworkSet) std::_Exit(16);
  }
  NeuralVoice engine(2);
  if (engine.thread_pool != nullptr || engine.network != nullptr) std::_Exit(11);
  if (reliability::SettledThreadCount(threads_before) != threads_before) std::_Exit(12);
  float block[8] = {};
  if (engine.RunFFNN(block, block)) std::_Exit(13);
  std::_Exit(0);
}

// The pool's two worker stacks fit in 40 MB, the network set's ~46 MB of blocks and inputs do
// not: the network set fails after the pool started, and the pool is torn down again.
TEST(EngineDeathTest, NetworkSetFailureLeavesAnEmptyEngine) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not work under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BuildUnderAddressLimit(40L << 20, Stage::kNetworkSet), ::testing::ExitedWithCode(0), "");
}

// Not even one worker's stack fits: the pool itself fails.
TEST(EngineDeathTest, PoolFailureLeavesAnEmptyEngine) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not work under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BuildUnderAddressLimit(1L << 20, Stage::kPool), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orlune
