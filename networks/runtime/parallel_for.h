// Spreads tiles of work over an engine's pool. The calling thread takes a share of the tiles and
// at most thread_count - 1 workers join it, so a call computes on exactly as many threads as the
// engine was given: a thread that waits for a CPU while every worker spins costs more than the
// share it could have computed (Conv3Same 200x256 on 15 threads: median 158 us, mean 577 us with
// a waiting caller). A caller that enters oneDNN there holds its own OpenMP team at one for the
// call (SgemmRowMajor), so the host's threads start no OpenMP worker either.
#pragma once

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {

// A non-owning reference to a callable taking a tile index.
class TileFn {
 public:
  template <typename F>
  TileFn(F& f) : object_(&f), call_([](void* o, int64_t i) { (*static_cast<F*>(o))(i); }) {}
  void operator()(int64_t i) const { call_(object_, i); }

 private:
  void* object_;
  void (*call_)(void*, int64_t);
};

// Runs tile(i) for every i in [0, tile_count) on the calling thread and up to
// device.thread_count - 1 workers, which pull tile indices from a shared counter, and returns
// when every tile is done; a single tile, or a device of one thread, runs inline. Workers that ran
// tiles stay awake for a short while to take the next call's tiles without being woken again.
// Safe to call from several threads at once, on one device or several. Exceptions must not leave
// a tile.
void ParallelFor(const IntraOpDevice& device, int64_t tile_count, TileFn tile);

// ParallelFor keeps a process-wide entry for the lingering workers of each pool it has run on,
// made on the pool's first call. The table holds a fixed number of pools; a pool without an entry
// runs correctly but wakes its workers from the caller on every call.

// Frees `pool`'s entry for a pool built later. Call it only once the pool is destroyed (its
// destructor joined the workers): until then a task queued on the pool may still use the entry.
void ReleasePoolEntry(const Eigen::ThreadPoolInterface* pool);

// Whether `pool` holds an entry, i.e. whether its calls take the lingering path.
bool HoldsPoolEntry(const Eigen::ThreadPoolInterface* pool);

// Releases the entry of the pool it names when it is destroyed. A pool's owner declares it as a
// member before the pool itself, so that it is destroyed after the pool, and names the pool once
// the pool is built.
class PoolEntryRelease {
 public:
  PoolEntryRelease() = default;
  ~PoolEntryRelease() {
    if (pool_ != nullptr) ReleasePoolEntry(pool_);
  }
  PoolEntryRelease(const PoolEntryRelease&) = delete;
  PoolEntryRelease& operator=(const PoolEntryRelease&) = delete;
  void Name(const Eigen::ThreadPoolInterface* pool) { pool_ = pool; }

 private:
  const Eigen::ThreadPoolInterface* pool_ = nullptr;
};

}  // namespace orlune
