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

}  // namespace orlune
