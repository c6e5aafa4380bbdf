// The in-place product kernel for processors with AVX-512F: a block of 5 rows × 64 columns of C
// stays in registers while the sum runs over a slice of B's rows.
#include "networks/runtime/sgemm_kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace orlune {

namespace {

// Rows of A per register block: 5 rows × 4 vectors of 16 columns = 20 accumulators of the 32
// registers, one broadcast per row and four loads of B feeding twenty FMAs per step of the sum.
// 5 divides the frame counts the networks use (50, 200, 250). In cache the block runs at
// 107-112 GFLOP/s on one core here, the core's sgemm peak.
constexpr int kRows = 5;
constexpr int64_t kColumns = 64;

// Columns of B walked together over each slice of its rows, so that the rows are read as 2 KB
// runs rather than 256-byte pieces one page apart. 1 thread, 50 frames: 512 gave 89-94 GFLOP/s
// on the feed-forward products, 1024 gave 70-95, a single band (the whole width) 60-70.
constexpr int64_t kBand = 512;

// Rows of B per slice: the partial sums of a block stay in registers over this many steps, and
// the slice of B (kDepth × 64 floats) and of A (5 × kDepth) share the 32 KB first-level cache.
// 1 thread: 96 gave 88.7-99.4 GFLOP/s over the five product shapes of the networks, 64 gave
// 88.6-95.2, 128 gave 89.3-100.3 but 48 fell to 87-93.
constexpr int64_t kDepth = 96;

// One block: C[rows][cols] (+)= A[rows][K] · B[K][cols], cols ≤ 64, the last vector masked by
// `last`. While it runs, the first `prefetch_rows` rows at `prefetch` (same row stride as B) are
// fetched towards the cache for the block that follows.
template <int kR, int kV>
__attribute__((target("avx512f"))) void Block(int64_t K, const float* A, int64_t lda,
                                               const float* B, int64_t ldb, bool accumulate,
                                               float* C, int64_t ldc, __mmask16 last,
                                               const float* prefetch, int64_t prefetch_rows) {
  __m512 acc[kR][kV];
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  for (int64_t l = 0; l < K; ++l) {
    const float* b = B + l * ldb;
    if (l < prefetch_rows) {
#pragma GCC unroll 8
      for (int v = 0; v < kV; ++v) {
        _mm_prefetch(reinterpret_cast<const char*>(prefetch + l * ldb + 16 * v), _MM_HINT_T1);
      }
    }
    __m512 w[kV];
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) {
      w[v] = v + 1 < kV ? _mm512_loadu_ps(b + 16 * v) : _mm512_maskz_loadu_ps(last, b + 16 * v);
    }
#pragma GCC unroll 8
    for (int r = 0; r < kR; ++r) {
      const __m512 x = _mm512_set1_ps(A[r * lda + l]);
#pragma GCC unroll 8
      for (int v = 0; v < kV; ++v) acc[r][v] = _mm512_fmadd_ps(x, w[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) {
    float* c = C + r * ldc;
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) {
      const __mmask16 mask = v + 1 < kV ? __mmask16(0xffff) : last;
      __m512 value = acc[r][v];
      if (accumulate) value = _mm512_add_ps(value, _mm512_maskz_loadu_ps(mask, c + 16 * v));
      _mm512_mask_storeu_ps(c + 16 * v, mask, value);
    }
  }
}

using BlockFn = void (*)(int64_t, const float*, int64_t, const float*, int64_t, bool, float*,
                         int64_t, __mmask16, const float*, int64_t);

// Blocks by [rows - 1][vectors - 1].
template <int kR>
constexpr BlockFn kRowBlocks[4] = {Block<kR, 1>, Block<kR, 2>, Block<kR, 3>, Block<kR, 4>};
constexpr const BlockFn* kBlocks[kRows] = {kRowBlocks<1>, kRowBlocks<2>, kRowBlocks<3>,
                                           kRowBlocks<4>, kRowBlocks<5>};

}  // namespace

void DirectSgemmAvx512(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                       const float* B, int64_t ldb, bool accumulate, float* C, int64_t ldc,
                       bool /*c_read_elsewhere*/) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    if (!accumulate) {
      for (int64_t i = 0; i < M; ++i) std::fill(C + i * ldc, C + i * ldc + N, 0.0f);
    }
    return;
  }
  for (int64_t band = 0; band < N; band += kBand) {
    const int64_t band_end = std::min(N, band + kBand);
    for (int64_t l0 = 0; l0 < K; l0 += kDepth) {
      const int64_t depth = std::min(kDepth, K - l0);
      for (int64_t j0 = band; j0 < band_end; j0 += kColumns) {
        const int64_t cols = std::min(kColumns, band_end - j0);
        const int vectors = static_cast<int>((cols + 15) / 16);
        const int tail = static_cast<int>(cols - 16 * (vectors - 1));
        const __mmask16 last = static_cast<__mmask16>((1u << tail) - 1u);
        // The passes over this slice also fetch the same columns of the next slice, or of the
        // next band's first slice (the only reads of B that miss the cache), each pass a share
        // of its rows so that the requests are spread over the slice's whole run.
        // 1 thread, feed-forward products: 84-97 GFLOP/s with it, 69-72 without; 15 threads,
        // 2048 units: 588-654 GFLOP/s best spread over the passes, 449-509 all in the first.
        const float* ahead = nullptr;
        int64_t ahead_rows = 0;
        if (l0 + depth < K) {
          ahead = B + (l0 + depth) * ldb + j0;
          ahead_rows = std::min(depth, K - (l0 + depth));
        } else if (j0 + kBand < N) {
          ahead = B + j0 + kBand;
          ahead_rows = std::min(depth, K);
        }
        const int64_t groups = (M + kRows - 1) / kRows;
        for (int64_t g = 0; g < groups; ++g) {
          const int64_t i0 = g * kRows;
          const int rows = static_cast<int>(std::min<int64_t>(kRows, M - i0));
          const int64_t lo = ahead_rows * g / groups, hi = ahead_rows * (g + 1) / groups;
          kBlocks[rows - 1][vectors - 1](depth, A + i0 * lda + l0, lda, B + l0 * ldb + j0, ldb,
                                         accumulate || l0 > 0, C + i0 * ldc + j0, ldc, last,
                                         ahead ? ahead + lo * ldb : nullptr, hi - lo);
        }
      }
    }
  }
}

}  // namespace orlune
