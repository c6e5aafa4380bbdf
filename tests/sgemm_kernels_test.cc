// Every product kernel this processor can run, each forced in turn, against a double-precision
// reference on awkward shapes: rows that are not a multiple of the register block, columns that
// are not a multiple of the vector width, the column block or the band, sums that are not a
// multiple of the depth slice, row strides larger than the rows, misaligned operands, both
// overwrite and accumulate, and C written for this thread or for another (streamed where it is
// staged). The padding between rows of C must keep its sentinel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "networks/runtime/sgemm_kernels.h"
#include "tests/forced_sgemm_kernel.h"

namespace orlune {
namespace {

struct Case {
  int64_t M, N, K;
  int64_t pad;     // extra floats at the end of every row of A, B and C
  int64_t offset;  // floats by which every operand is shifted off its 64-byte boundary
};

// Register blocks are 5 rows; vectors 8 or 16 columns wide, column blocks 16 or 64, bands 512;
// depth slices 96 or 256 rows. The AVX2 kernel packs B in the first row group's pass, within
// chunks of 200 rows ({203, 20, 70} has a full chunk of 40 groups). Where the sum spans more
// than one of its depth slices, it sums a band whose rows × columns (rounded up to 16) fit in
// 16384 floats in a staging area and writes C at the end: {32, 512, 257} is at that limit,
// {33, 513, 260} has a first band just over it and a one-column second band within it, and
// {41, 400, 300} is over it in place. With more than 125 rows and C over that limit, the product
// is cut into pieces that fit: {126, 140, 300} into two row pieces of one column slice, and
// {253, 300, 517} into three row pieces (the last shorter) of two column slices, the second
// with a partial last vector. Written for another thread, a staged row goes out in whole cache
// lines with a partial line at either end where C is off a line (offsets 1-3).
const Case kCases[] = {
    {1, 1, 1, 0, 0},      {5, 16, 128, 0, 0},  {4, 7, 3, 1, 1},     {7, 9, 129, 3, 1},
    {13, 17, 127, 5, 3},  {11, 65, 97, 0, 2},  {6, 513, 200, 7, 1}, {3, 1030, 33, 2, 0},
    {26, 71, 256, 9, 3},  {50, 6, 64, 0, 1},   {2, 48, 0, 1, 0},    {9, 130, 300, 16, 0},
    {10, 40, 260, 8, 0},  {7, 2048, 50, 0, 0},  {8, 24, 257, 2, 1},  {12, 33, 513, 1, 2},
    {67, 33, 260, 3, 1},  {203, 20, 70, 1, 2},  {32, 512, 257, 0, 1}, {33, 513, 260, 2, 1},
    {41, 400, 300, 3, 3},   {126, 140, 300, 0, 2}, {253, 300, 517, 3, 1},
};

bool HasAvx2Fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

constexpr uint32_t kSentinelBits = 0x7fc0beefu;  // a quiet NaN no product yields

float Sentinel() {
  float f;
  std::memcpy(&f, &kSentinelBits, sizeof f);
  return f;
}

bool IsSentinel(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == kSentinelBits;
}

// A row-major matrix with `pad` floats after every row, `offset` floats past a 64-byte
// boundary, and guard floats on both sides.
struct Matrix {
  Matrix(int64_t rows, int64_t cols, int64_t pad, int64_t offset)
      : rows(rows), cols(cols), ld(cols + pad),
        storage(static_cast<size_t>(32 + offset + rows * (cols + pad) + 16), Sentinel()),
        data(Aligned64(storage.data()) + 16 + offset) {}
  static float* Aligned64(float* p) {
    return p + (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / sizeof(float);
  }
  float& at(int64_t r, int64_t c) { return data[r * ld + c]; }
  int64_t rows, cols, ld;
  std::vector<float> storage;
  float* data;
};

TEST(SgemmKernelsTest, EveryRunnableKernelMatchesTheDoubleReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const double eps = std::numeric_limits<float>::epsilon();
  const std::vector<SgemmKernel> kernels = RunnableSgemmKernels();
  for (SgemmKernel kernel : kernels) {
    const SgemmKernelEntry& entry = SgemmKernelEntryFor(kernel);
    for (const Case& c : kCases) {
      for (const auto& [accumulate, read_elsewhere] :
           {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(entry.name) + " M=" + std::to_string(c.M) +
                     " N=" + std::to_string(c.N) + " K=" + std::to_string(c.K) +
                     " pad=" + std::to_string(c.pad) + " offset=" + std::to_string(c.offset) +
                     " accumulate=" + std::to_string(accumulate) +
                     " read_elsewhere=" + std::to_string(read_elsewhere));
        Matrix a(c.M, c.K, c.pad, c.offset), b(c.K, c.N, c.pad, c.offset),
            out(c.M, c.N, c.pad, c.offset);
        for (int64_t i = 0; i < c.M; ++i)
          for (int64_t l = 0; l < c.K; ++l) a.at(i, l) = uniform(rng);
        for (int64_t l = 0; l < c.K; ++l)
          for (int64_t j = 0; j < c.N; ++j) b.at(l, j) = uniform(rng);
        std::vector<double> initial(static_cast<size_t>(c.M * c.N));
        for (int64_t i = 0; i < c.M; ++i) {
          for (int64_t j = 0; j < c.N; ++j) {
            // Overwriting must not read C: NaN there would show. Accumulating adds to it.
            out.at(i, j) = accumulate ? uniform(rng) : std::numeric_limits<float>::quiet_NaN();
            initial[i * c.N + j] = accumulate ? out.at(i, j) : 0.0;
          }
        }
        entry.gemm(c.M, c.N, c.K, a.data, a.ld, b.data, b.ld, accumulate, out.data, out.ld,
                   read_elsewhere);
        int bad = 0;
        for (int64_t i = 0; i < c.M; ++i) {
          for (int64_t j = 0; j < c.N; ++j) {
            double sum = initial[i * c.N + j], magnitude = std::fabs(sum);
            for (int64_t l = 0; l < c.K; ++l) {
              sum += static_cast<double>(a.at(i, l)) * b.at(l, j);
              magnitude += std::fabs(static_cast<double>(a.at(i, l)) * b.at(l, j));
            }
            // Any order of summation stays within (K + 2)·eps of the magnitude; a dropped or
            // doubled term is off by one product, about 1/3 on average here.
            const double tolerance = (c.K + 2) * eps * magnitude + 1e-30;
            if (!(std::fabs(out.at(i, j) - sum) <= tolerance) && bad++ < 5) {
              ADD_FAILURE() << "C[" << i << "][" << j << "] = " << out.at(i, j)
                            << ", reference " << sum << " ± " << tolerance;
            }
          }
        }
        ASSERT_EQ(bad, 0);
        for (size_t p = 0; p < out.storage.size(); ++p) {
          const int64_t rel = static_cast<int64_t>(p) - (out.data - out.storage.data());
          const bool inside = rel >= 0 && rel < c.M * out.ld && rel % out.ld < c.N;
          if (!inside) {
            ASSERT_TRUE(IsSentinel(out.storage[p])) << "write outside C at " << rel;
          }
        }
      }
    }
  }
  // oneDNN runs everywhere; on an x86-64 with AVX2 the in-place AVX2 kernel must be among them.
  EXPECT_GE(kernels.size(), HasAvx2Fma() ? 2u : 1u);
}

// A convolution reads the taps of one output frame as one row of A, so consecutive rows start
// a frame (or two, at stride 2) apart and overlap: kernels that take such rows must read each
// row where it lies, whatever the others hold.
TEST(SgemmKernelsTest, OverlappingRowsOfAAreReadWhereTheyLie) {
  struct Overlap {
    int64_t M, N, K, lda;
  };
  const Overlap kOverlaps[] = {{23, 40, 3 * 37, 37}, {12, 17, 5 * 16, 32}, {50, 64, 7 * 64, 64},
                               {6, 300, 3 * 260, 260}};
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const double eps = std::numeric_limits<float>::epsilon();
  int kernels_tried = 0;
  for (SgemmKernel kernel : RunnableSgemmKernels()) {
    const SgemmKernelEntry& entry = SgemmKernelEntryFor(kernel);
    if (!entry.takes_overlapping_rows) continue;
    ++kernels_tried;
    for (const Overlap& c : kOverlaps) {
      SCOPED_TRACE(std::string(entry.name) + " M=" + std::to_string(c.M) +
                   " K=" + std::to_string(c.K) + " lda=" + std::to_string(c.lda));
      std::vector<float> strip(static_cast<size_t>((c.M - 1) * c.lda + c.K));
      std::vector<float> b(static_cast<size_t>(c.K * c.N)), out(static_cast<size_t>(c.M * c.N));
      for (float& v : strip) v = uniform(rng);
      for (float& v : b) v = uniform(rng);
      entry.gemm(c.M, c.N, c.K, strip.data(), c.lda, b.data(), c.N, false, out.data(), c.N,
                 false);
      for (int64_t i = 0; i < c.M; ++i) {
        for (int64_t j = 0; j < c.N; ++j) {
          double sum = 0, magnitude = 0;
          for (int64_t l = 0; l < c.K; ++l) {
            const double term = static_cast<double>(strip[i * c.lda + l]) * b[l * c.N + j];
            sum += term;
            magnitude += std::fabs(term);
          }
          ASSERT_NEAR(out[i * c.N + j], sum, (c.K + 2) * eps * magnitude + 1e-30)
              << "C[" << i << "][" << j << "]";
        }
      }
    }
  }
  // Every in-place kernel takes them; on an x86-64 with AVX2 at least one runs here.
  EXPECT_GE(kernels_tried, HasAvx2Fma() ? 1 : 0);
}

// The table picks the processor's best kernel, a forced kernel replaces it until reset, and a
// kernel the processor cannot run is refused.
TEST(SgemmKernelsTest, ForcingAndResettingTheActiveKernel) {
  const SgemmKernel probed = ActiveSgemmKernel().kernel;
  const SgemmKernel expected = SgemmKernelRuns(SgemmKernel::kAvx512)    ? SgemmKernel::kAvx512
                               : SgemmKernelRuns(SgemmKernel::kAvx2Fma) ? SgemmKernel::kAvx2Fma
                                                                        : SgemmKernel::kOneDnn;
  EXPECT_EQ(probed, expected);
  for (SgemmKernel kernel : {SgemmKernel::kAvx512, SgemmKernel::kAvx2Fma, SgemmKernel::kOneDnn}) {
    if (SgemmKernelRuns(kernel)) {
      ASSERT_TRUE(ForceSgemmKernel(kernel));
      EXPECT_EQ(ActiveSgemmKernel().kernel, kernel);
    } else {
      EXPECT_FALSE(ForceSgemmKernel(kernel));
      EXPECT_NE(ActiveSgemmKernel().kernel, kernel);
    }
  }
  ResetSgemmKernel();
  EXPECT_EQ(ActiveSgemmKernel().kernel, probed);
}

}  // namespace
}  // namespace orlune
