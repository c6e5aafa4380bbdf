// Spreads tiles of work over an engine's pool. The calling thread only waits: every tile runs on
// a pool worker, so the host's own threads never enter the matrix library.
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

// Runs tile(i) for every i in [0, tile_count) on the device's workers, which pull tile indices
// from a shared counter, and returns when every tile is done. Workers that ran tiles stay awake
// for a short while to take the next call's tiles without being woken again. Safe to call from
// several threads at once, on one device or several. Exceptions must not leave a tile.
void ParallelFor(const IntraOpDevice& device, int64_t tile_count, TileFn tile);

}  // namespace orlune
