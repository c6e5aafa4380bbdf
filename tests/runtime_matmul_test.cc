// runtime_matmul against a double-precision reference written from the column-major definition:
// every flag combination, odd shapes, aligned and misaligned operands, several pool sizes, with
// guard floats around the output; and the check line of a run without a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "networks/graph_run_options.h"
#include "networks/runtime/runtime_matmul.h"
#include "tests/forced_sgemm_kernel.h"
#include "tests/test_device.h"

namespace orlune {
namespace {

const GraphRunOptions* Options(int threads) {
  // Built once per size and kept: pools are reused across the table instead of rebuilt per case.
  static TestDevice* one = new TestDevice(1);
  static TestDevice* three = new TestDevice(3);
  static TestDevice* fifteen = new TestDevice(15);
  return threads == 1 ? &one->options : threads == 3 ? &three->options : &fifteen->options;
}

TEST(RuntimeMatmulTest, SmallProductsInBothOrientationsOfA) {
  const float a[] = {1, 2, 3, 4};
  const float b[] = {5, 6};
  float out[2] = {0, 0};
  runtime_matmul(Options(3), out, a, b, 2, 1, 2, 0, 0);
  EXPECT_EQ(out[0], 23.0f);
  EXPECT_EQ(out[1], 34.0f);
  runtime_matmul(Options(3), out, a, b, 2, 1, 2, 1, 0);
  EXPECT_EQ(out[0], 17.0f);
  EXPECT_EQ(out[1], 39.0f);
}

// An operand with guard floats on both sides; `offset` floats shift it off its 64-byte boundary.
class Guarded {
 public:
  Guarded(int64_t count, int64_t offset)
      : count_(count), lead_(kGuard + offset), storage_(Allocate(lead_ + count + kGuard)) {
    for (int64_t i = 0; i < lead_ + count_ + kGuard; ++i) storage_.get()[i] = Sentinel();
  }
  float* data() { return storage_.get() + lead_; }
  static float Sentinel() {
    float f;
    std::memcpy(&f, &kSentinelBits, sizeof f);
    return f;
  }
  // Index (from the start of the storage) of the first guard float overwritten, or -1.
  int64_t FirstTouchedGuard() const {
    for (int64_t i = 0; i < lead_ + count_ + kGuard; ++i) {
      if (i == lead_) i += count_;
      uint32_t bits;
      std::memcpy(&bits, storage_.get() + i, sizeof bits);
      if (bits != kSentinelBits) return i;
    }
    return -1;
  }

 private:
  static constexpr int64_t kGuard = 32;  // 128 bytes: offset 0 keeps the operand 64-byte aligned
  static constexpr uint32_t kSentinelBits = 0x7fc0beefu;  // a quiet NaN no product yields
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  static float* Allocate(int64_t floats) {
    return static_cast<float*>(std::aligned_alloc(64, (floats * sizeof(float) + 63) / 64 * 64));
  }
  int64_t count_, lead_;
  std::unique_ptr<float, Free> storage_;
};

struct Case {
  int64_t m, n, k;
};

// Shapes that are multiples of nothing, degenerate extents, and one product of the networks;
// {1024, 50, 40} has the units and frames of the feed-forward layer 4, whose 15-thread plan is
// one unit step per tile.
const Case kCases[] = {
    {1, 1, 1},   {3, 5, 7},    {17, 1, 33},  {1, 13, 9},   {37, 29, 1},
    {65, 3, 130}, {130, 50, 67}, {33, 250, 5}, {3, 2, 0},   {600, 7, 193},
    {2048, 50, 838}, {1024, 50, 40},
};

// Which operand sits one float off its boundary; the entry picks its path from this.
enum class Misalign { kNone, kOutput, kA, kB };

struct Reference {
  std::vector<double> value, magnitude;  // magnitude: sum of |A(i,l)·B(l,j)|
};

Reference Multiply(const float* a, const float* b, int64_t m, int64_t n, int64_t k, bool ta,
                   bool tb) {
  Reference r{std::vector<double>(m * n), std::vector<double>(m * n)};
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = 0; i < m; ++i) {
      double sum = 0.0, mag = 0.0;
      for (int64_t l = 0; l < k; ++l) {
        const double x = ta ? a[l + i * k] : a[i + l * m];
        const double y = tb ? b[j + l * n] : b[l + j * k];
        sum += x * y;
        mag += std::fabs(x * y);
      }
      r.value[i + j * m] = sum;
      r.magnitude[i + j * m] = mag;
    }
  }
  return r;
}

TEST(RuntimeMatmulTest, MatchesDoubleReferenceForEveryLayoutAndAlignment) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const double eps = std::numeric_limits<float>::epsilon();
  for (const Case& c : kCases) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool ta = flags & 1, tb = flags & 2;
      for (Misalign mis : {Misalign::kNone, Misalign::kOutput, Misalign::kA, Misalign::kB}) {
        Guarded a(c.m * c.k, mis == Misalign::kA), b(c.k * c.n, mis == Misalign::kB),
            out(c.m * c.n, mis == Misalign::kOutput);
        for (int64_t i = 0; i < c.m * c.k; ++i) a.data()[i] = uniform(rng);
        for (int64_t i = 0; i < c.k * c.n; ++i) b.data()[i] = uniform(rng);
        const Reference ref = Multiply(a.data(), b.data(), c.m, c.n, c.k, ta, tb);
        for (SgemmKernel kernel : RunnableSgemmKernels()) {
          ForcedSgemmKernel force(kernel);
          for (int threads : {1, 3, 15}) {
            SCOPED_TRACE(std::string(SgemmKernelEntryFor(kernel).name) + " m=" +
                         std::to_string(c.m) + " n=" + std::to_string(c.n) +
                         " k=" + std::to_string(c.k) + " transpose_a=" + std::to_string(ta) +
                         " transpose_b=" + std::to_string(tb) +
                         " misaligned=" + std::to_string(static_cast<int>(mis)) +
                         " threads=" + std::to_string(threads));
            for (int64_t i = 0; i < c.m * c.n; ++i) out.data()[i] = Guarded::Sentinel();
            runtime_matmul(Options(threads), out.data(), a.data(), b.data(), c.m, c.n, c.k, ta,
                           tb);
            ASSERT_EQ(out.FirstTouchedGuard(), -1) << "write outside the output";
            int64_t bad = 0;
            for (int64_t i = 0; i < c.m * c.n; ++i) {
              // Any summation order stays within k·eps of the magnitude; a wrong index or a
              // dropped term is off by the size of one product, far larger for these operands.
              const double tolerance = 2.0 * (c.k + 1) * eps * ref.magnitude[i] + 1e-30;
              const double got = out.data()[i];
              if (!(std::fabs(got - ref.value[i]) <= tolerance) && bad++ < 5) {
                ADD_FAILURE() << "output[" << i << "] (row " << i % c.m << ", column " << i / c.m
                              << ") = " << got << ", reference " << ref.value[i] << " ± "
                              << tolerance;
              }
            }
            ASSERT_EQ(bad, 0);
          }
        }
      }
    }
  }
}

// Callers on several threads may share one device; each must get its own product.
TEST(RuntimeMatmulTest, ConcurrentCallersShareOneDevice) {
  constexpr int64_t m = 300, n = 50, k = 211;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> a(m * k), b(k * n);
  for (float& x : a) x = uniform(rng);
  for (float& x : b) x = uniform(rng);
  std::vector<float> expected(m * n);
  runtime_matmul(Options(3), expected.data(), a.data(), b.data(), m, n, k, 0, 0);
  constexpr int kCallers = 4;
  std::vector<std::vector<float>> outs(kCallers, std::vector<float>(m * n));
  std::vector<int> mismatches(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        std::fill(outs[t].begin(), outs[t].end(), 0.0f);
        runtime_matmul(Options(3), outs[t].data(), a.data(), b.data(), m, n, k, 0, 0);
        for (int64_t i = 0; i < m * n; ++i) {
          // Same device, same tiles: the products agree to the bit.
          if (outs[t][i] != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
}

TEST(RuntimeMatmulDeathTest, MissingDeviceWritesTheCheckLineAndAborts) {
  GraphRunOptions no_device;
  const float a[] = {1, 2, 3, 4};
  const float b[] = {5, 6};
  float out[2];
  EXPECT_EXIT(runtime_matmul(&no_device, out, a, b, 2, 1, 2, 0, 0),
              testing::KilledBySignal(SIGABRT),
              testing::Eq("tensorflow/compiler/xla/service/cpu/runtime_matmul:69 Failed "
                          "XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool() != "
                          "nullptr\n"));
}

}  // namespace
}  // namespace orlune
