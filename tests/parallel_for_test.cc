// ParallelFor: every tile runs exactly once, on the caller or a worker of the device's pool, for
// any count of tiles against
// the pool's size, back to back (workers still awake from the previous call) and after a pause
// (workers parked), and with several host threads sharing pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "networks/runtime/parallel_for.h"
#include "tests/test_device.h"

namespace orlune {
namespace {

// Runs `tiles` tiles and checks that each index ran once, only on the calling thread or a worker
// of the device's pool (no other thread computes: no OpenMP team, no helper of our own).
void RunAndCheck(const TestDevice& d, int64_t tiles, std::string* errors) {
  std::vector<std::atomic<int>> runs(static_cast<size_t>(tiles));
  std::atomic<int> strangers{0};
  const std::thread::id caller = std::this_thread::get_id();
  auto tile = [&](int64_t i) {
    runs[static_cast<size_t>(i)].fetch_add(1);
    if (std::this_thread::get_id() != caller && d.pool.CurrentThreadId() < 0) {
      strangers.fetch_add(1);
    }
  };
  ParallelFor(d.device, tiles, TileFn(tile));
  for (int64_t i = 0; i < tiles; ++i) {
    const int n = runs[static_cast<size_t>(i)].load();
    if (n != 1) *errors += "tile " + std::to_string(i) + " of " + std::to_string(tiles) +
                           " ran " + std::to_string(n) + " times; ";
  }
  if (strangers.load() != 0) *errors += "tiles ran outside the caller and the pool; ";
}

TEST(ParallelForTest, EachTileRunsOnceOnTheDevicesThreads) {
  for (int threads : {1, 3, 15}) {
    TestDevice d(threads);
    for (int64_t tiles : {0, 1, 2, 3, 14, 15, 16, 100}) {
      SCOPED_TRACE(std::to_string(threads) + " workers, " + std::to_string(tiles) + " tiles");
      std::string errors;
      for (int rep = 0; rep < 20; ++rep) RunAndCheck(d, tiles, &errors);  // back to back
      std::this_thread::sleep_for(std::chrono::milliseconds(2));        // workers park
      RunAndCheck(d, tiles, &errors);
      EXPECT_EQ(errors, "");
    }
  }
}

// More host threads than products the board holds at once, so that some calls take the plain
// path while others are on the board.
TEST(ParallelForTest, HostThreadsShareTwoPools) {
  TestDevice small(2), large(7);
  constexpr int kHosts = 24;
  std::vector<std::string> errors(kHosts);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      for (int rep = 0; rep < 60; ++rep) {
        RunAndCheck(h % 2 ? small : large, 1 + (rep * 7 + h) % 23, &errors[h]);
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int h = 0; h < kHosts; ++h) EXPECT_EQ(errors[h], "") << "host thread " << h;
}

// A pool destroyed right after its calls (its workers may still be looking for work) and a new
// one built in its place run correctly.
TEST(ParallelForTest, PoolsMadeAndDestroyedBetweenCalls) {
  std::string errors;
  for (int round = 0; round < 30; ++round) {
    auto d = std::make_unique<TestDevice>(1 + round % 4);
    RunAndCheck(*d, 9, &errors);
    RunAndCheck(*d, 2, &errors);
  }
  EXPECT_EQ(errors, "");
}

// More pools alive at once than the table of lingering workers holds: the later ones take the
// plain path, and every pool still runs each tile once. In a child, so that the table of this
// process stays free for the other tests.
[[noreturn]] void RunOnManyPools() {
  std::vector<std::unique_ptr<TestDevice>> devices;
  for (int i = 0; i < 80; ++i) devices.push_back(std::make_unique<TestDevice>(1 + i % 2));
  std::string errors;
  for (int rep = 0; rep < 3; ++rep) {
    for (const auto& d : devices) RunAndCheck(*d, 5, &errors);
  }
  std::fprintf(stderr, "%s", errors.c_str());
  std::exit(errors.empty() ? 0 : 1);
}

TEST(ParallelForTest, ManyPoolsAliveAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOnManyPools(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orlune
