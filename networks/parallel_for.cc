#include "networks/parallel_for.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

namespace orlune {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that has just run tiles keeps looking for the next product before it gives
// its thread back to the pool. Waking a parked worker costs 30 to 100 µs on this machine (at 15
// threads, measured with empty tiles: 100-150 µs per call when every worker sleeps, about 10 µs
// when they are awake), as much as a whole feed-forward layer's product at 15 threads; the graph
// bodies pass between products in tens of microseconds, so workers that linger this long are
// found awake by the next product of the same run.
constexpr auto kLinger = std::chrono::microseconds(300);

// A product in progress. Lives on its caller's stack; reached by workers only through a Slot.
struct Job {
  Eigen::ThreadPoolInterface* pool = nullptr;
  TileFn* tile = nullptr;
  int64_t tile_count = 0;
  alignas(64) std::atomic<int64_t> next{0};
  alignas(64) std::atomic<int64_t> completed{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The board of products in progress, shared by every pool of the process. A worker holds
// `users` while it reads `job`, so a caller that has cleared `job` and seen `users` at zero
// knows that no worker can still reach its Job.
struct alignas(64) Slot {
  std::atomic<Job*> job{nullptr};
  std::atomic<int> users{0};
};
constexpr int kSlots = 16;  // concurrent products; more fall back to plain scheduling
Slot g_slots[kSlots];

// Workers lingering per pool, so that a caller wakes only as many parked workers as it lacks.
struct alignas(64) PoolCount {
  std::atomic<Eigen::ThreadPoolInterface*> pool{nullptr};
  std::atomic<int> lingering{0};
  // Tasks still to be scheduled for the products in progress. A caller schedules one and
  // leaves the rest here; each task that starts schedules up to kFanOut more. Waking a parked
  // worker costs its waker 10-20 µs here (the caller spent 290-350 µs of CPU per call waking 15
  // workers one by one), so the wake-ups are spread over the workers instead.
  std::atomic<int> wanted{0};
};
constexpr int kFanOut = 2;
constexpr int kPools = 32;
PoolCount g_pools[kPools];

// The entry for `pool`, made on first use; null when the table is full (then every product of
// that pool wakes its workers from the caller).
PoolCount* CountFor(Eigen::ThreadPoolInterface* pool) {
  for (PoolCount& entry : g_pools) {
    Eigen::ThreadPoolInterface* seen = entry.pool.load(std::memory_order_acquire);
    if (seen == nullptr && entry.pool.compare_exchange_strong(seen, pool)) return &entry;
    if (seen == pool) return &entry;
  }
  return nullptr;
}

// Takes one unit of `wanted` if any is left.
bool TakeWanted(PoolCount* count) {
  int wanted = count->wanted.load();
  while (wanted > 0 && !count->wanted.compare_exchange_weak(wanted, wanted - 1)) {
  }
  return wanted > 0;
}

// Runs tiles of `job` until none is left. Returns whether this thread ran any.
bool Serve(Job* job) {
  bool ran = false;
  for (int64_t i; (i = job->next.fetch_add(1, std::memory_order_relaxed)) < job->tile_count;) {
    (*job->tile)(i);
    ran = true;
    if (job->completed.fetch_add(1, std::memory_order_acq_rel) + 1 == job->tile_count) {
      std::lock_guard<std::mutex> lock(job->mu);
      job->done = true;
      job->cv.notify_one();
    }
  }
  return ran;
}

// One pass over the board, serving every product of `pool`. Returns whether any tile ran.
bool ServeBoard(Eigen::ThreadPoolInterface* pool) {
  bool ran = false;
  for (Slot& slot : g_slots) {
    if (slot.job.load() == nullptr) continue;
    slot.users.fetch_add(1);
    Job* job = slot.job.load();
    if (job != nullptr && job->pool == pool) ran |= Serve(job);
    slot.users.fetch_sub(1, std::memory_order_release);
  }
  return ran;
}

// The task a caller schedules: it names no product, only the pool, so a task that starts after
// its caller has returned finds nothing and ends once it has lingered.
void Participate(Eigen::ThreadPoolInterface* pool, PoolCount* count) {
  for (int i = 0; i < kFanOut && TakeWanted(count); ++i) {
    pool->Schedule([pool, count] { Participate(pool, count); });
  }
  do {
    count->lingering.fetch_add(1);
    auto last_work = Clock::now();
    for (;;) {
      if (ServeBoard(pool)) {
        last_work = Clock::now();
        continue;
      }
      if (Clock::now() - last_work > kLinger) break;
      for (int i = 0; i < 16; ++i) _mm_pause();
    }
    count->lingering.fetch_sub(1);
    // A caller that counted this worker before the decrement relies on it: look once more.
  } while (ServeBoard(pool));
}

// Every tile on a worker, one task per worker, no board: when the board is full.
void ScheduleDirectly(const IntraOpDevice& device, int64_t tile_count, int64_t workers,
                      TileFn& tile) {
  std::atomic<int64_t> next{0};
  Eigen::Barrier done(static_cast<unsigned>(workers));
  struct Shared {
    std::atomic<int64_t>* next;
    int64_t tile_count;
    TileFn* tile;
    Eigen::Barrier* done;
  } shared{&next, tile_count, &tile, &done};
  Shared* s = &shared;  // one pointer: the closure fits std::function's local storage
  for (int64_t w = 0; w < workers; ++w) {
    device.pool->Schedule([s] {
      for (int64_t i; (i = s->next->fetch_add(1, std::memory_order_relaxed)) < s->tile_count;) {
        (*s->tile)(i);
      }
      s->done->Notify();
    });
  }
  done.Wait();
}

}  // namespace

void ParallelFor(const IntraOpDevice& device, int64_t tile_count, TileFn tile) {
  if (tile_count <= 0) return;
  const int64_t workers = std::min<int64_t>(std::max(device.thread_count, 1), tile_count);
  PoolCount* count = CountFor(device.pool);
  if (count == nullptr) return ScheduleDirectly(device, tile_count, workers, tile);
  Job job;
  job.pool = device.pool;
  job.tile = &tile;
  job.tile_count = tile_count;
  Slot* slot = nullptr;
  for (Slot& s : g_slots) {
    Job* expected = nullptr;
    if (s.job.compare_exchange_strong(expected, &job)) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return ScheduleDirectly(device, tile_count, workers, tile);

  const int64_t missing = workers - count->lingering.load();
  if (missing > 0) {
    Eigen::ThreadPoolInterface* pool = device.pool;
    count->wanted.fetch_add(static_cast<int>(missing - 1));
    pool->Schedule([pool, count] { Participate(pool, count); });
  }
  {
    std::unique_lock<std::mutex> lock(job.mu);
    job.cv.wait(lock, [&job] { return job.done; });
  }
  slot->job.store(nullptr);
  while (slot->users.load() != 0) _mm_pause();
}

}  // namespace orlune
