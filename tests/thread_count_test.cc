// The pool is the only parallelism: after products on a pool of N workers the process has exactly
// N more threads than before the pool existed, so oneDNN started no OpenMP team of its own, and
// the caller's own OpenMP setting is what it was.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "networks/runtime/runtime_matmul.h"
#include "tests/reliability_support.h"
#include "tests/test_device.h"

namespace orlune {
namespace {

using reliability::ProcessThreadCount;

// Runs in a fresh child process; exits 0 when the counts agree, else 1 with the counts.
[[noreturn]] void RunProductsAndCount(int workers) {
  omp_set_num_threads(4);  // a host's own setting, which the products must leave alone
  // A runtime may start a helper of its own at the first thread creation (the thread
  // sanitizer does): start one thread first, so that such helpers are counted before the pool.
  std::thread([] {}).join();
  const int before = ProcessThreadCount();
  int after = -1;
  {
    TestDevice device(workers);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    struct Shape {
      int64_t m, n, k;
      int32_t ta, tb;
    };
    // A feed-forward layer, a wide-frame product, and an odd transposed one.
    for (const Shape& s : {Shape{2048, 50, 838, 0, 0}, Shape{256, 250, 512, 0, 0},
                           Shape{37, 11, 65, 1, 1}}) {
      std::vector<float> a(s.m * s.k), b(s.k * s.n), out(s.m * s.n);
      for (float& x : a) x = uniform(rng);
      for (float& x : b) x = uniform(rng);
      for (int rep = 0; rep < 3; ++rep) {
        runtime_matmul(&device.options, out.data(), a.data(), b.data(), s.m, s.n, s.k, s.ta,
                       s.tb);
      }
    }
    after = ProcessThreadCount();
  }
  const int omp_after = omp_get_max_threads();
  if (after != before + workers || omp_after != 4) {
    std::fprintf(stderr, "threads before the pool %d, after the products %d (pool of %d); "
                 "caller's OpenMP threads %d\n", before, after, workers, omp_after);
    std::exit(1);
  }
  std::exit(0);
}

TEST(ThreadCountTest, ProductsAddOnlyThePoolsWorkers) {
  // A re-executed child starts from a fresh process, free of other tests' pools and of any
  // OpenMP team a benchmark-like test may have started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int workers : {3, 1}) {
    EXPECT_EXIT(RunProductsAndCount(workers), testing::ExitedWithCode(0), "")
        << "pool of " << workers;
  }
}

}  // namespace
}  // namespace orlune
