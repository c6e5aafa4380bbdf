// A pool of worker threads dressed as an engine's device, for tests of the runtime entries and the
// graphs: TestDevice d(3); runtime_matmul(&d.options, ...). The pool is built as the engine builds
// its own; the device and options point into this object, which must outlive every call.
#pragma once

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "networks/graph_run_options.h"
#include "networks/runtime/parallel_for.h"

namespace orlune {

struct TestDevice {
  explicit TestDevice(int threads) : pool(threads, true) {
    pool_entry.Name(&pool);
    device.pool = &pool;
    device.thread_count = pool.NumThreads();
    options.set_intra_op_thread_pool(&device);
  }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  PoolEntryRelease pool_entry;  // before the pool: released once the pool has joined its workers
  Eigen::ThreadPoolTempl<Eigen::StlThreadEnvironment> pool;
  IntraOpDevice device;
  GraphRunOptions options;
};

}  // namespace orlune
