// Lifetime: engines made and ended again and again, with runs in between, leave the process as
// they found it (no growth of resident memory or of threads; leaks themselves are LeakSanitizer's
// to find in the address-sanitized run), and each further live engine costs its own buffers and
// pool, never another copy of the weights. Driven through the exports, as a host drives them.
#include <malloc.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tests/reliability_support.h"

namespace orlune::reliability {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// The weight data that every engine shares.
constexpr double kWeightBytes = 256293152;
// Per engine: the three input arrays and the three buffer blocks (1,191,680 + 10,592,832 +
// 19,312,064 bytes). Each block holds a slice for its network's input too, which runs never
// touch: they read the engine's input array instead.
constexpr double kInputArrays = 7602800.0;
constexpr double kEngineBuffers = kInputArrays + 1191680 + 10592832 + 19312064;
constexpr double kArgumentSlices = 167616.0 + 4120000 + 3315200;

// One cycle's engine runs every network once on its own input.
void RunEveryNetwork(nv_handle h, uint32_t seed) {
  for (size_t n = 0; n < kNetworks.size(); ++n) {
    const Network& net = kNetworks[n];
    const std::vector<float> input = RandomBlock(net.input_floats, seed + static_cast<uint32_t>(n));
    std::vector<float> out(net.output_floats);
    EXPECT_EQ(RunOn(net, h, input.data(), out.data()), 1) << net.name;
  }
}

// Resident memory once the C library has handed its free memory back to the system, so that the
// figure counts what is live rather than what earlier tests freed.
MemoryReading TrimmedMemory() {
  malloc_trim(0);
  return ReadMemory();
}

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().error.empty()) << Lib().error;
  }
};

// One cycle: an engine made, every network run once, the engine ended.
void Cycle(int threads, int i) {
  HostEngine e(threads);
  ASSERT_NE(e.handle(), 0u);
  RunEveryNetwork(e.handle(), 500 + static_cast<uint32_t>(i % 5));
}

// Sanitized builds are slower; fewer cycles still show a per-cycle leak of threads to the count
// below and of memory to LeakSanitizer.
const int kCycles = kSanitized ? 12 : 40;

TEST_F(LifetimeTest, InitializeFinalizeCyclesLeaveNoThreadBehind) {
  // Pools of different sizes come and go.
  auto threads_of = [](int i) { return 1 + i % 4; };
  for (int i = 0; i < 4; ++i) Cycle(threads_of(i), i);
  const int before = SettledThreadCount(1, std::chrono::milliseconds(500));
  for (int i = 0; i < kCycles; ++i) {
    Cycle(threads_of(i), i);
    ASSERT_EQ(SettledThreadCount(before), before) << "threads left behind after cycle " << i;
  }
  std::printf("[ FIGURES ] %d Initialize/Finalize cycles with 1 to 4 threads, every network run "
              "each cycle: threads %d -> %d\n",
              kCycles, before, ProcessThreadCount());
}

TEST_F(LifetimeTest, InitializeFinalizeCyclesLeaveNoResidentGrowth) {
  if (kSanitized) {
    GTEST_SKIP() << "freed memory sits in the sanitizer's quarantine: resident growth means "
                    "nothing here (LeakSanitizer checks leaks at exit)";
  }
  // One thread count: the C library gives every new thread an arena of its own for as long as
  // it lives, and pools of varying size spread the same working memory over more arenas, which
  // then keep it resident; with one size the arenas are reused.
  constexpr int kThreads = 2;
  for (int i = 0; i < 3; ++i) Cycle(kThreads, i);
  const MemoryReading before = TrimmedMemory();
  for (int i = 0; i < kCycles; ++i) Cycle(kThreads, i);
  const MemoryReading after = TrimmedMemory();
  const double growth = static_cast<double>(after.anonymous_bytes) - before.anonymous_bytes;
  std::printf("[ FIGURES ] %d Initialize/Finalize cycles with %d threads, every network run each "
              "cycle: anonymous resident memory %.1f -> %.1f MiB (%+.1f MiB)\n",
              kCycles, kThreads, before.anonymous_bytes / kMiB, after.anonymous_bytes / kMiB,
              growth / kMiB);
  // The smallest block an engine owns (the FFNN's, 1.1 MiB) left behind each cycle would add
  // 45 MiB.
  EXPECT_LT(growth, 8 * kMiB) << "resident memory grows with each cycle";
}

// In a fresh process, makes one engine and then kMore more, running every network on each, and
// exits with the anonymous resident memory that each of the later ones added, in MiB (at most
// 254): the first engine makes the code and the weights resident and settles the allocator. A
// run that does not answer 1 ends it at once with kRunFailed.
constexpr int kMore = 4, kEngineThreads = 2, kRunFailed = 255;
[[noreturn]] void MeasureLiveEnginesAndExit() {
  std::vector<std::unique_ptr<HostEngine>> engines;
  auto add_engine = [&](uint32_t seed) {
    engines.push_back(std::make_unique<HostEngine>(kEngineThreads));
    for (size_t n = 0; n < kNetworks.size(); ++n) {
      const Network& net = kNetworks[n];
      const std::vector<float> input = RandomBlock(net.input_floats, seed + 7 * n);
      std::vector<float> out(net.output_floats);
      if (RunOn(net, engines.back()->handle(), input.data(), out.data()) != 1) {
        std::_Exit(kRunFailed);
      }
    }
  };
  add_engine(900);
  const MemoryReading one = TrimmedMemory();
  for (int i = 0; i < kMore; ++i) add_engine(910 + static_cast<uint32_t>(i));
  const MemoryReading more = TrimmedMemory();
  const double per_engine =
      (static_cast<double>(more.anonymous_bytes) - one.anonymous_bytes) / kMore;
  std::_Exit(static_cast<int>(std::min(254.0, std::max(0.0, per_engine / kMiB + 0.5))));
}

// Measured in a fresh process (a death-test child that re-executes this binary), where no
// memory freed by earlier tests lies ready for the engines to reuse unseen.
TEST(LifetimeFreshProcessTest, EachLiveEngineCostsItsBuffersNotTheWeights) {
  if (kSanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
  ASSERT_TRUE(Lib().error.empty()) << Lib().error;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int per_engine_mib = -1;
  EXPECT_EXIT(MeasureLiveEnginesAndExit(),
              [&](int status) {
                per_engine_mib = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return per_engine_mib >= 0;
              },
              "");
  ASSERT_NE(per_engine_mib, kRunFailed) << "a run did not answer 1 in the measuring process";
  std::printf("[ FIGURES ] anonymous resident memory per additional live engine (%d threads, "
              "every network run, %d engines): %d MiB; its buffers are %.1f MiB (%.1f MiB of "
              "them the blocks' argument slices, never touched), the shared weights %.1f MiB\n",
              kEngineThreads, kMore + 1, per_engine_mib, kEngineBuffers / kMiB,
              kArgumentSlices / kMiB, kWeightBytes / kMiB);
  // The buffers a run touches and the pool's per-thread state, with room for the allocator: a
  // copy of even the smallest network's weights (27 MiB) on top would cross this line.
  EXPECT_LT(per_engine_mib, (kEngineBuffers - kArgumentSlices) / kMiB + 8);
  // And the measure sees at least the input arrays, which construction fills.
  EXPECT_GE(per_engine_mib, static_cast<int>(kInputArrays / kMiB));
}

}  // namespace
}  // namespace orlune::reliability
