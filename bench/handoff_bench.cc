// What a hand-off between the calling thread and the pool costs on this machine, the part of an
// all-core run that the pool ceiling (every worker on operands of its own) never pays.
//
// BM_CoreToCoreRoundTrip: one cache line passed back and forth between the first CPU the process
// may use and each other one, two pinned threads: the fastest, median and slowest partner.
// Cores that share a last-level cache answer several times faster than cores on other dies.
//
// BM_ReadProductOutput: the calling thread reads a feed-forward product's output (50 frames ×
// 2048 units, 400 KB, as a bias pass does) once after the pool computed it and once after the
// caller wrote the same bytes itself, in the same iteration; the ratio is what the output's
// lying in other cores' caches costs each pass that follows a product.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "bench/machine_peak.h"
#include "networks/runtime/runtime_matmul.h"

namespace orlune {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Mean round trip in nanoseconds of one line between `a` and `b`, or a negative value if a
// thread could not be pinned.
double RoundTripNanos(int a, int b) {
  constexpr int kRounds = 20000;
  alignas(64) std::atomic<int> turn{0};
  std::atomic<bool> pinned{true};
  std::thread partner([&] {
    if (!PinTo(b)) pinned = false;
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  cpu_set_t previous;
  pthread_getaffinity_np(pthread_self(), sizeof(previous), &previous);
  if (!PinTo(a)) pinned = false;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const auto t1 = Clock::now();
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof(previous), &previous);
  if (!pinned) return -1.0;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

void BM_CoreToCoreRoundTrip(benchmark::State& state) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) {
    state.SkipWithError("fewer than two CPUs");
    return;
  }
  std::vector<double> trips;
  for (auto _ : state) {
    trips.clear();
    for (size_t i = 1; i < cpus.size(); ++i) {
      const double ns = RoundTripNanos(cpus[0], cpus[i]);
      if (ns < 0) {
        state.SkipWithError("could not pin a thread");
        return;
      }
      trips.push_back(ns);
    }
  }
  std::sort(trips.begin(), trips.end());
  const double fastest = trips.front();
  state.counters["fastest_ns"] = fastest;
  state.counters["median_ns"] = trips[trips.size() / 2];
  state.counters["slowest_ns"] = trips.back();
  state.counters["partners_within_2x_fastest"] = static_cast<double>(
      std::count_if(trips.begin(), trips.end(), [&](double t) { return t < 2 * fastest; }));
  state.counters["partners"] = static_cast<double>(trips.size());
}
BENCHMARK(BM_CoreToCoreRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadProductOutput(benchmark::State& state) {
  constexpr int64_t kUnits = 2048, kFrames = 50, kInputs = 2048;
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  TestDevice& d = DeviceFor(threads);
  alignas(64) static float weights[kInputs * kUnits];
  alignas(64) static float frames[kFrames * kInputs];
  alignas(64) static float output[kFrames * kUnits];
  alignas(64) static float copy[kFrames * kUnits];
  for (int64_t i = 0; i < kInputs * kUnits; ++i) weights[i] = static_cast<float>(i % 7) * 0.01f;
  for (int64_t i = 0; i < kFrames * kInputs; ++i) frames[i] = static_cast<float>(i % 5) * 0.1f;
  const auto* words = reinterpret_cast<const uint64_t*>(output);
  const size_t count = static_cast<size_t>(kFrames * kUnits) * sizeof(float) / sizeof(uint64_t);
  std::vector<double> after_pool, after_own;
  for (auto _ : state) {
    runtime_matmul(&d.options, output, weights, frames, kUnits, kFrames, kInputs, 0, 0);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(SumWords(words, count));
    auto t1 = Clock::now();
    after_pool.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::memcpy(copy, output, sizeof(output));
    std::memcpy(output, copy, sizeof(output));
    t0 = Clock::now();
    benchmark::DoNotOptimize(SumWords(words, count));
    t1 = Clock::now();
    after_own.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(after_pool.begin(), after_pool.end());
  std::sort(after_own.begin(), after_own.end());
  const double pool_us = after_pool[after_pool.size() / 2];
  const double own_us = after_own[after_own.size() / 2];
  state.counters["threads"] = threads;
  state.counters["read_after_pool_us"] = pool_us;
  state.counters["read_after_own_us"] = own_us;
  state.counters["pool_over_own"] = pool_us / own_us;
}
BENCHMARK(BM_ReadProductOutput)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orlune
