#include "bench/machine_peak.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "networks/runtime/parallel_for.h"
#include "networks/runtime/sgemm_onednn.h"

namespace orlune {

uint64_t SumWords(const uint64_t* p, size_t count) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  for (; i < count; ++i) s0 += p[i];
  return s0 + s1 + s2 + s3;
}

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

double GemmPeak(int threads) {
  // 3072^3 is 58 GFLOP: far past the size where packing and edge tiles cost anything, and
  // still well under a second per run at one core.
  constexpr int64_t kSize = 3072;
  std::vector<float> a(kSize * kSize), b(kSize * kSize), c(kSize * kSize);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 17) * 0.125f - 1.0f;
    b[i] = static_cast<float>(i % 13) * 0.25f - 1.5f;
  }
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  // A run at all cores takes 40-150 ms; on a shared machine one in several is undisturbed.
  const int runs = threads > 1 ? 9 : 4;
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {  // the first run warms the team and the pages
    const auto t0 = Clock::now();
    dnnl_sgemm('N', 'N', kSize, kSize, kSize, 1.0f, a.data(), kSize, b.data(), kSize, 0.0f,
               c.data(), kSize);
    const auto t1 = Clock::now();
    if (run > 0) best = std::min(best, Seconds(t0, t1));
  }
  omp_set_num_threads(previous);
  return 2.0 * kSize * kSize * kSize / best * 1e-9;
}

}  // namespace

// Every worker runs its products on operands of its own, so that no two share a line.
PoolBurst::PoolBurst(int threads)
    : device_(DeviceFor(threads)),
      workers_(std::max(device_.device.thread_count, 1)),
      buffers_(static_cast<size_t>(3 * workers_), std::vector<float>(kSize * kSize, 0.5f)) {}

double PoolBurst::Run(int products) {
  auto tile = [&](int64_t w) {
    for (int i = 0; i < products; ++i) {
      SgemmRowMajor(false, false, kSize, kSize, kSize, buffers_[3 * w].data(), kSize,
                    buffers_[3 * w + 1].data(), kSize, 0.0f, buffers_[3 * w + 2].data(), kSize);
    }
  };
  const auto t0 = Clock::now();
  ParallelFor(device_.device, workers_, TileFn(tile));
  const double s = Seconds(t0, Clock::now());
  return Flops(products) / s * 1e-9;
}

CeilingBeside::CeilingBeside(int threads) : burst_(threads) {
  burst_.Run(1);  // warms the workers and the pages
}

CeilingBeside::Reading CeilingBeside::Read(const std::function<void()>& run) {
  Reading reading;
  // Past the pools' linger (300 us), so that the run's workers have stopped spinning and leave
  // the burst every core.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = Clock::now();
  reading.ceiling_gflops = burst_.Run(1);
  const auto t1 = Clock::now();
  run();  // wakes the run's pool from the burst; left out of the reading
  const auto t2 = Clock::now();
  const double burst_seconds = Seconds(t0, t1);
  if (run_seconds_ <= 0) run_seconds_ = Seconds(t1, t2);
  // As many timed runs as take about as long as the burst, so that both meet the same load.
  const int runs = static_cast<int>(
      std::clamp(std::lround(burst_seconds / std::max(run_seconds_, 1e-7)), 1L, 64L));
  times_.clear();
  reading.timed_seconds = 0;
  for (int i = 0; i < runs; ++i) {
    const auto r0 = Clock::now();
    run();
    times_.push_back(Seconds(r0, Clock::now()));
    reading.timed_seconds += times_.back();
  }
  std::sort(times_.begin(), times_.end());
  reading.run_seconds = times_[times_.size() / 2];
  run_seconds_ = reading.run_seconds;
  return reading;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

namespace {

double PoolGemmPeak(int threads) {
  constexpr int kProducts = 4;  // per worker per run: ~35 ms, far above the pool's start-up
  PoolBurst burst(threads);
  double best = 0.0;
  for (int run = 0; run < 4; ++run) {  // the first run warms the workers and the pages
    const double gflops = burst.Run(kProducts);
    if (run > 0) best = std::max(best, gflops);
  }
  return best;
}

double ReadBandwidth(int threads) {
  constexpr size_t kBytes = size_t{1} << 30;
  constexpr size_t kWords = kBytes / sizeof(uint64_t);
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kWords]);
  const size_t per = (kWords + threads - 1) / threads;
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  auto pass = [&](bool write) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t lo = std::min(kWords, per * t), hi = std::min(kWords, lo + per);
        if (write) {
          for (size_t i = lo; i < hi; ++i) buffer[i] = i;
        } else {
          sums[t] = SumWords(buffer.get() + lo, hi - lo);
        }
      });
    }
    for (auto& th : pool) th.join();
  };
  pass(true);  // touch every page on the threads that will read it
  double best = 1e30;
  for (int run = 0; run < 4; ++run) {
    const auto t0 = Clock::now();
    pass(false);
    const auto t1 = Clock::now();
    best = std::min(best, Seconds(t0, t1));
  }
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  // The sum of 0..kWords-1 checks that every word was read, so no pass was optimised away.
  if (total != static_cast<uint64_t>(kWords) * (kWords - 1) / 2) std::fprintf(stderr, "bad sum\n");
  return static_cast<double>(kBytes) / best * 1e-9;
}

double Remembered(std::map<int, double>& cache, int threads, double (*measure)(int)) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(threads);
  if (it == cache.end()) it = cache.emplace(threads, measure(std::max(threads, 1))).first;
  return it->second;
}

}  // namespace

double MeasureGemmPeakGflops(int threads) {
  static std::map<int, double> cache;
  return Remembered(cache, threads, GemmPeak);
}

double MeasurePoolGemmPeakGflops(int threads) {
  static std::map<int, double> cache;
  return Remembered(cache, threads, PoolGemmPeak);
}

double MeasureReadBandwidthGBps(int threads) {
  static std::map<int, double> cache;
  return Remembered(cache, threads, ReadBandwidth);
}

void PrintMachinePeakLine(int all_threads) {
  std::printf("machine: sgemm peak %.1f GFLOP/s at 1 thread, %.1f at %d; pool peak %.1f at 1 "
              "thread, %.1f at %d; read bandwidth %.1f GB/s at 1 thread, %.1f at %d\n",
              MeasureGemmPeakGflops(1), MeasureGemmPeakGflops(all_threads), all_threads,
              MeasurePoolGemmPeakGflops(1), MeasurePoolGemmPeakGflops(all_threads), all_threads,
              MeasureReadBandwidthGBps(1), MeasureReadBandwidthGBps(all_threads), all_threads);
  std::fflush(stdout);
}

}  // namespace orlune
