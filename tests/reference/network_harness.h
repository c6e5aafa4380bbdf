// What the network tests need around a compiled network: a worker pool to compute on, input
// blocks from a fixed seed, and a run that reports failure instead of reading a missing result.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <unsupported/Eigen/CXX11/ThreadPool>
#include <vector>

#include "networks/compiled_function.h"
#include "networks/graph_run_options.h"
#include "networks/runtime/parallel_for.h"

namespace orlune::reference {

// An Eigen pool and the device view the runtime entries read through the run options.
class TestDevice {
 public:
  explicit TestDevice(int threads = 4)
      : pool_(threads, true), device_{&pool_, pool_.NumThreads(), nullptr} {
    pool_entry_.Name(&pool_);
  }
  void AttachTo(XlaCompiledCpuFunction& network) {
    attach_intra_op_thread_pool(network.run_options(), &device_);
  }

 private:
  PoolEntryRelease pool_entry_;  // before the pool: released once the pool has joined its workers
  Eigen::ThreadPoolTempl<Eigen::StlThreadEnvironment> pool_;
  IntraOpDevice device_;
};

// Uniform values in [lo, hi) from a fixed seed.
inline std::vector<float> RandomBlock(std::size_t count, uint32_t seed, float lo = -1.0f,
                                      float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

// Fills every Temporary buffer of a network with NaN, so that a value read before it is written
// shows up in the output.
inline void PoisonTemporaries(XlaCompiledCpuFunction& network, uint64_t buffer_count) {
  for (uint64_t i = 0; i < buffer_count; ++i) {
    const BufferDescriptor& d = network.buffer_descriptors()[i];
    if (d.kind() != BufferKind::Temporary || network.buffers()[i] == nullptr) continue;
    float* p = static_cast<float*>(network.buffers()[i]);
    const std::size_t n = d.size() / sizeof(float);
    for (std::size_t k = 0; k < n; ++k) p[k] = std::numeric_limits<float>::quiet_NaN();
  }
}

// Runs the network on `input` and copies `count` result floats out; false when the run failed.
inline bool RunNetwork(XlaCompiledCpuFunction& network, std::vector<float>& input,
                       std::size_t count, std::vector<float>& output) {
  network.SetArgumentBuffer(0, input.data());
  if (!network.RunCompiledGraph()) return false;
  const float* result = static_cast<const float*>(network.ResultBuffer(0));
  output.assign(result, result + count);
  return true;
}

// True when every byte of a weight region is zero: nothing was embedded there.
inline bool AllZero(const unsigned char* data, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

}  // namespace orlune::reference
