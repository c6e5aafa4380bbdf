#include "networks/parallel_for.h"

#include <algorithm>
#include <atomic>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

namespace orlune {

void ParallelFor(const IntraOpDevice& device, int64_t tile_count, TileFn tile) {
  if (tile_count <= 0) return;
  const int64_t workers = std::min<int64_t>(std::max(device.thread_count, 1), tile_count);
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

}  // namespace orlune
