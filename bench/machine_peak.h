// The machine's practical ceilings, measured in the benchmark process so that every figure a
// benchmark reports can be quoted as a fraction of them: the large-GEMM rate of oneDNN's own
// multi-threaded sgemm, the rate of a pool whose every worker runs large products of its own at
// once, and the rate at which threads can read memory that no cache holds. Each is measured once
// per thread count and remembered; all are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench/bench_device.h"

namespace orlune {

// GFLOP/s of oneDNN's sgemm on a large square product (3072^3) with its OpenMP team set to
// `threads` for the call; best of a few runs after a warm-up. Starts OpenMP workers: for
// benchmarks only, never in the library.
double MeasureGemmPeakGflops(int threads);

// GFLOP/s of every worker of the benchmarks' pool of `threads` (bench_device.h) running 768^3
// products through oneDNN's single-threaded sgemm on operands of its own, all at once; best of a
// few runs after a warm-up. The all-core ceiling for the tiles of the runtime entries, which
// also run one per worker: a figure that the OpenMP sgemm above, on a shared machine, may miss.
double MeasurePoolGemmPeakGflops(int threads);

// Every worker of the benchmarks' pool of `threads` running 768^3 products through oneDNN's
// single-threaded sgemm at once, each on operands of its own.
class PoolBurst {
 public:
  explicit PoolBurst(int threads);
  // Runs `products` products on every worker; returns the GFLOP/s of all of them together.
  double Run(int products);
  double Flops(int products) const {
    return 2.0 * kSize * kSize * kSize * products * static_cast<double>(workers_);
  }

 private:
  static constexpr int64_t kSize = 768;
  TestDevice& device_;
  int64_t workers_;
  std::vector<std::vector<float>> buffers_;
};

// The pool ceiling read beside a benchmark's runs, for verdicts on a shared machine: measured
// once per process, the ceiling and the runs can meet different loads from other tenants (the
// 15-thread ceiling measured 580-1,232 GFLOP/s from one process to the next on a busy host).
// Each reading waits for the pools' workers to stop spinning, runs one burst of one product per
// worker (about 10 ms), one run that is left out (it wakes the run's pool, while the burst's
// workers still spin), then as many timed runs as take about as long as the burst.
class CeilingBeside {
 public:
  explicit CeilingBeside(int threads);

  struct Reading {
    double run_seconds;     // the median timed run
    double timed_seconds;   // all the timed runs: a benchmark's iteration time
    double ceiling_gflops;  // the burst beside it
  };
  Reading Read(const std::function<void()>& run);

 private:
  PoolBurst burst_;
  double run_seconds_ = 0;
  std::vector<double> times_;
};

// The median of `values` (the upper one of an even count); 0 when there are none.
double Median(std::vector<double> values);

// GB/s (1e9 bytes) of reading a 1 GiB buffer split evenly over `threads` std::threads; best of a
// few passes after the pages are touched.
double MeasureReadBandwidthGBps(int threads);

// Sums `count` 64-bit words: a read pass as cheap as the machine allows. Integer addition may be
// reordered freely, so the loop vectorises without any change to the floating-point rules.
uint64_t SumWords(const uint64_t* p, size_t count);

// One line naming the three figures at 1 thread and at `all_threads`, for a benchmark's header.
void PrintMachinePeakLine(int all_threads);

}  // namespace orlune
