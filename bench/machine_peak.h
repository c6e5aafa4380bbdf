// The machine's practical ceilings, measured in the benchmark process so that every figure a
// benchmark reports can be quoted as a fraction of them: the large-GEMM rate of oneDNN's own
// multi-threaded sgemm, the rate of a pool whose every worker runs large products of its own at
// once, and the rate at which threads can read memory that no cache holds. Each is measured once
// per thread count and remembered; all are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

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

// GB/s (1e9 bytes) of reading a 1 GiB buffer split evenly over `threads` std::threads; best of a
// few passes after the pages are touched.
double MeasureReadBandwidthGBps(int threads);

// Sums `count` 64-bit words: a read pass as cheap as the machine allows. Integer addition may be
// reordered freely, so the loop vectorises without any change to the floating-point rules.
uint64_t SumWords(const uint64_t* p, size_t count);

// One line naming the three figures at 1 thread and at `all_threads`, for a benchmark's header.
void PrintMachinePeakLine(int all_threads);

}  // namespace orlune
