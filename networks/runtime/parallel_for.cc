#include "networks/runtime/parallel_for.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

namespace orlune {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker keeps looking for the next product before it gives its thread back to the
// pool. Waking a parked worker costs 30 to 100 µs on this machine (15 threads, empty tiles:
// 100-150 µs per call when every worker sleeps, under 10 µs when they are awake), as much as a
// feed-forward layer's whole product at 15 threads; the graph bodies pass from one product to
// the next in tens of microseconds, so workers that linger this long are found awake.
constexpr auto kLinger = std::chrono::microseconds(300);

// A lingering worker stamps its heartbeat on every pass over the board (well under a
// microsecond apart); a caller relies only on workers whose stamp is this fresh. One that the
// system has descheduled (a busy machine: 15 lingering workers among other processes made
// calls 5-10 times slower when every lingering worker was counted) is not relied on, and a
// worker that finds it was descheduled for this long stops lingering.
constexpr int64_t kFreshNanos = 20000;

// How long a caller whose share is done waits awake for the workers' last tiles before it
// sleeps: a tile of the networks' products takes tens of microseconds.
constexpr int64_t kCallerWaitNanos = 200000;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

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
// knows that no worker can still reach its Job. `job` holds the Job's address, with kDrained
// set once every tile is taken, and 0 when the slot is free: lingering workers pass a drained
// product by without touching `users`. When all of them took `users` on every pass, the
// caller's wait for it to fall to zero took 1.5-2 us of a 14 us call (CNN1's band-core
// convolution at 15 threads on a 15-core AMD EPYC Zen 3); marked, 0.5 us, and its median call
// took 0.88 and 0.92 of the time in two sweeps of pairs in turn (5 of 6 and 6 of 8 faster).
struct alignas(64) Slot {
  std::atomic<uintptr_t> job{0};
  std::atomic<int> users{0};
};
constexpr uintptr_t kDrained = 1;
static_assert(alignof(Job) > kDrained, "the mark needs a Job address's low bit");
constexpr int kSlots = 16;  // concurrent products; more fall back to plain scheduling
Slot g_slots[kSlots];

// Per pool: the heartbeats of its lingering workers, so that a caller wakes only as many parked
// workers as it lacks.
constexpr int kBeats = 32;  // workers with a higher index in their pool do not linger
struct alignas(64) Beat {
  std::atomic<int64_t> nanos{0};  // 0: not lingering
};
struct PoolCount {
  alignas(64) std::atomic<Eigen::ThreadPoolInterface*> pool{nullptr};
  // Tasks still to be scheduled for the products in progress. A caller schedules one and
  // leaves the rest here; each task that starts schedules up to kFanOut more. Waking a parked
  // worker costs its waker 10-20 µs here (the caller spent 290-350 µs of CPU per call waking 15
  // workers one by one), so the wake-ups are spread over the workers instead.
  std::atomic<int> wanted{0};
  // Workers with a lower index may linger: the pool's size less one, since its callers compute
  // too and one more spinning thread than the engine's count would take a caller's CPU.
  std::atomic<int> lingerers{0};
  Beat beats[kBeats];
};
constexpr int kFanOut = 2;
// Pools alive at once with lingering workers; a pool beyond them runs correctly, but wakes every
// worker on every call. A task queued on a pool may still hold its entry, so the entry is freed
// only once the pool is destroyed (ReleasePoolEntry), when no task of the pool can run any more.
constexpr int kPools = 64;
PoolCount g_pools[kPools];

// The entry for `pool`, made on first use; null when the table is full (then every product of
// that pool wakes its workers from the caller).
PoolCount* CountFor(Eigen::ThreadPoolInterface* pool) {
  // Its own entry first: an entry freed in front of it must not give the pool a second one.
  for (PoolCount& entry : g_pools) {
    if (entry.pool.load(std::memory_order_acquire) == pool) return &entry;
  }
  for (PoolCount& entry : g_pools) {
    Eigen::ThreadPoolInterface* seen = entry.pool.load(std::memory_order_acquire);
    if (seen == nullptr && entry.pool.compare_exchange_strong(seen, pool)) return &entry;
    if (seen == pool) return &entry;
  }
  return nullptr;
}

int FreshWorkers(const PoolCount& count) {
  const int64_t now = Now();
  int fresh = 0;
  for (const Beat& beat : count.beats) {
    const int64_t stamp = beat.nanos.load();
    fresh += stamp != 0 && now - stamp < kFreshNanos;
  }
  return fresh;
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
    const uintptr_t seen = slot.job.load();
    if (seen == 0 || (seen & kDrained) != 0) continue;
    slot.users.fetch_add(1);
    const uintptr_t word = slot.job.load();
    Job* job = reinterpret_cast<Job*>(word);
    if (word != 0 && (word & kDrained) == 0 && job->pool == pool) {
      ran |= Serve(job);
      // Every tile is taken. While this worker holds `users`, the Job's caller cannot return,
      // so no other Job can be in the slot under the same address.
      uintptr_t expected = word;
      if (slot.job.load() == word) slot.job.compare_exchange_strong(expected, word | kDrained);
    }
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
  const int index = pool->CurrentThreadId();
  if (index < 0 || index >= kBeats || index >= count->lingerers.load(std::memory_order_relaxed)) {
    ServeBoard(pool);
    return;
  }
  std::atomic<int64_t>& beat = count->beats[index].nanos;
  do {
    int64_t last_work = Now(), last_pass = last_work;
    beat.store(last_work);
    for (;;) {
      if (ServeBoard(pool)) {
        last_work = last_pass = Now();
        beat.store(last_pass);
        continue;
      }
      const int64_t now = Now();
      if (now - last_work > std::chrono::nanoseconds(kLinger).count() ||
          now - last_pass > kFreshNanos) {
        break;
      }
      last_pass = now;
      beat.store(now);
      for (int i = 0; i < 16; ++i) _mm_pause();
    }
    beat.store(0);
    // A caller that counted this worker before the stamp was cleared relies on it: look once
    // more.
  } while (ServeBoard(pool));
}

// The caller and workers - 1 helpers, one task each, no board: when the board is full.
void ScheduleDirectly(const IntraOpDevice& device, int64_t tile_count, int64_t workers,
                      TileFn& tile) {
  std::atomic<int64_t> next{0};
  Eigen::Barrier done(static_cast<unsigned>(workers - 1));
  struct Shared {
    std::atomic<int64_t>* next;
    int64_t tile_count;
    TileFn* tile;
    Eigen::Barrier* done;
  } shared{&next, tile_count, &tile, &done};
  Shared* s = &shared;  // one pointer: the closure fits std::function's local storage
  for (int64_t w = 1; w < workers; ++w) {
    device.pool->Schedule([s] {
      for (int64_t i; (i = s->next->fetch_add(1, std::memory_order_relaxed)) < s->tile_count;) {
        (*s->tile)(i);
      }
      s->done->Notify();
    });
  }
  for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tile_count;) tile(i);
  done.Wait();
}

}  // namespace

void ParallelFor(const IntraOpDevice& device, int64_t tile_count, TileFn tile) {
  if (tile_count <= 0) return;
  const int64_t threads = std::max(device.thread_count, 1);
  if (tile_count == 1 || threads == 1) {
    for (int64_t i = 0; i < tile_count; ++i) tile(i);
    return;
  }
  const int64_t helpers = std::min(threads - 1, tile_count - 1);
  PoolCount* count = CountFor(device.pool);
  if (count == nullptr) return ScheduleDirectly(device, tile_count, helpers + 1, tile);
  count->lingerers.store(static_cast<int>(threads - 1), std::memory_order_relaxed);
  Job job;
  job.pool = device.pool;
  job.tile = &tile;
  job.tile_count = tile_count;
  Slot* slot = nullptr;
  for (Slot& s : g_slots) {
    uintptr_t expected = 0;
    if (s.job.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(&job))) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return ScheduleDirectly(device, tile_count, helpers + 1, tile);

  const int64_t missing = helpers - FreshWorkers(*count);
  if (missing > 0) {
    Eigen::ThreadPoolInterface* pool = device.pool;
    count->wanted.fetch_add(static_cast<int>(missing - 1));
    pool->Schedule([pool, count] { Participate(pool, count); });
  }
  Serve(&job);  // the caller's share
  // What is left runs on workers and ends within about a tile's time: wait awake first.
  const int64_t awake_until = Now() + kCallerWaitNanos;
  while (job.completed.load(std::memory_order_acquire) < tile_count && Now() < awake_until) {
    for (int i = 0; i < 16; ++i) _mm_pause();
  }
  if (job.completed.load(std::memory_order_acquire) < tile_count) {
    std::unique_lock<std::mutex> lock(job.mu);
    job.cv.wait(lock, [&job] { return job.done; });
  }
  slot->job.store(0);
  while (slot->users.load() != 0) _mm_pause();
}

void ReleasePoolEntry(const Eigen::ThreadPoolInterface* pool) {
  // Every entry: two host threads making the pool's first calls while another pool's entry is
  // freed can give it two.
  for (PoolCount& entry : g_pools) {
    if (entry.pool.load(std::memory_order_relaxed) != pool) continue;
    // The pool's workers are joined: nothing else writes the entry. Clear what they left, then
    // free it; the release store orders the clearing before the next pool's claim.
    entry.wanted.store(0, std::memory_order_relaxed);
    entry.lingerers.store(0, std::memory_order_relaxed);
    for (Beat& beat : entry.beats) beat.nanos.store(0, std::memory_order_relaxed);
    entry.pool.store(nullptr, std::memory_order_release);
  }
}

bool HoldsPoolEntry(const Eigen::ThreadPoolInterface* pool) {
  for (const PoolCount& entry : g_pools) {
    if (entry.pool.load(std::memory_order_acquire) == pool) return true;
  }
  return false;
}

}  // namespace orlune
