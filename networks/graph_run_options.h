// What a compiled network computes on: the engine's device view of its worker pool, reached
// through each network's run options by the two runtime entries.
#pragma once

#include <cstdint>

namespace Eigen {
class ThreadPoolInterface;
}

namespace orlune {

// The engine's view of its pool. The pool outlives every run that names it.
struct IntraOpDevice {
  Eigen::ThreadPoolInterface* pool = nullptr;
  int32_t thread_count = 0;  // the pool's own count, read back once it is built
  // Always null. With an in-place product kernel (AVX2 with FMA, or AVX-512) the networks'
  // runtime calls allocate nothing in a warm run (the AVX2 kernel's staging area is allocated
  // once per thread); elsewhere oneDNN's sgemm allocates packing buffers per product.
  void* allocator = nullptr;
};

// Per-network run options. Only the device is set or read; the rest are defaults that keep the
// record's shape and mean nothing here.
class GraphRunOptions {
 public:
  const IntraOpDevice* intra_op_thread_pool() const { return intra_op_thread_pool_; }
  void set_intra_op_thread_pool(const IntraOpDevice* device) { intra_op_thread_pool_ = device; }

 private:
  const IntraOpDevice* intra_op_thread_pool_ = nullptr;
  int64_t launch_id_ = 0;
  int32_t device_ordinal_ = -1;
};

}  // namespace orlune
