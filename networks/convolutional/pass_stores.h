// How an element-wise pass on the graph's thread stores its output.
//
// Streamed stores go past the caches. They suit an output that the pool's workers read next,
// and whose lines the workers have read or written before (scratch is reused run after run):
// ordinary stores must first take each such line back from the workers' caches. The
// feed-forward network's activations, 50 × 2048 floats: on a 15-core AMD EPYC Zen 3 (AVX2 +
// FMA, no AVX-512) at 15 threads the pass took 76-89 us with ordinary stores and 30-31 us
// streamed, and RunFFNN 0.90 of the time. The convolutional networks' passes streamed where
// they are not in place, same machine, two builds of the library loaded in one process and run
// in alternating blocks, both load orders: RunCNN1 0.90-0.92 of the time at 15 threads,
// 0.87-0.96 at 8, 0.94 at 4; RunCNN2 0.93-0.94 at 15, 0.91-1.00 at 8, 0.95 at 4. At one thread
// nothing is streamed: the next call then reads the output from this core's cache, not from
// memory (streamed at one thread, the feed-forward pass took RunFFNN to 1.04 of the time).
// In-place passes keep ordinary stores, since they have just read each line: streaming the
// core's in-place normalisations as well took RunCNN2 to 1.005-1.022 of the time (runs
// alternating the two in one process, both orders).
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "networks/graph_run_options.h"

namespace orlune {

enum class Stores { kCached, kStreamed };

// Streamed when the run's pool has more than one thread.
inline Stores PassStoresFor(const GraphRunOptions* run_options) {
  const IntraOpDevice* device =
      run_options != nullptr ? run_options->intra_op_thread_pool() : nullptr;
  return device != nullptr && device->thread_count > 1 ? Stores::kStreamed : Stores::kCached;
}

// Whether rows of `stride` floats from y take 16-byte streamed stores.
inline bool StreamsTo(const float* y, int64_t stride) {
  return ((reinterpret_cast<uintptr_t>(y) | static_cast<uintptr_t>(stride) * 4) & 15) == 0;
}

// Whether a pass from `in` to rows of `stride` floats at `out` streams them: asked to, not in
// place, and the rows take 16-byte streamed stores.
inline bool StreamsOutput(Stores stores, const float* in, const float* out, int64_t stride) {
  return stores == Stores::kStreamed && in != out && StreamsTo(out, stride);
}

// Stores one lane group, past the caches when kStream (y then 16-byte aligned).
template <bool kStream>
inline void Store4(float* y, __m128 v) {
  if constexpr (kStream) {
    _mm_stream_ps(y, v);
  } else {
    _mm_storeu_ps(y, v);
  }
}

// Streamed stores are weakly ordered: after this, they reach memory before whatever this
// thread stores next, such as the publication of the next runtime call's work.
template <bool kStream>
inline void EndStores() {
  if constexpr (kStream) _mm_sfence();
}

}  // namespace orlune
