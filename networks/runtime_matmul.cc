#include "networks/runtime_matmul.h"

#include <algorithm>
#include <cstring>

#include "networks/parallel_for.h"
#include "networks/runtime_check.h"
#include "networks/sgemm.h"

namespace orlune {

namespace {

constexpr const char* kSourcePath = "tensorflow/compiler/xla/service/cpu/runtime_matmul";
constexpr int kCheckLine = 69;

// Row-major view: output [n][m] = op_b · op_a, with b as the left operand.
template <bool kAligned>
void MatMul(const IntraOpDevice& device, float* output, const float* a, const float* b, int64_t m,
            int64_t n, int64_t k, bool transpose_a, bool transpose_b) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    std::memset(output, 0, sizeof(float) * static_cast<size_t>(m * n));
    return;
  }
  const int64_t lda = transpose_b ? n : k;  // leading dimension of the left (row-major b) operand
  const int64_t ldb = transpose_a ? k : m;
  // Tiles are column blocks of the output (units), so each worker streams its own weight slice.
  const int64_t threads = std::max(device.thread_count, 1);
  const int64_t min_cols = kAligned ? 64 : 16;
  int64_t col_tile = std::max<int64_t>(min_cols, (m + threads - 1) / threads);
  col_tile = (col_tile + 15) / 16 * 16;
  const int64_t tiles = (m + col_tile - 1) / col_tile;
  auto tile = [&](int64_t t) {
    const int64_t c0 = t * col_tile;
    const int64_t cols = std::min(col_tile, m - c0);
    const float* left = b;
    const float* right = transpose_a ? a + c0 * k : a + c0;
    SgemmRowMajor(transpose_b, transpose_a, n, cols, k, left, lda, right, ldb, 0.0f,
                  output + c0, m);
  };
  ParallelFor(device, tiles, TileFn(tile));
}

}  // namespace

void runtime_matmul(const GraphRunOptions* run_options, float* output, const float* a,
                    const float* b, int64_t m, int64_t n, int64_t k, int32_t transpose_a,
                    int32_t transpose_b) {
  const IntraOpDevice& device = RequireDevice(run_options, kSourcePath, kCheckLine);
  const bool aligned = ((reinterpret_cast<uintptr_t>(output) | reinterpret_cast<uintptr_t>(a) |
                         reinterpret_cast<uintptr_t>(b)) & 15) == 0;
  if (aligned) {
    MatMul<true>(device, output, a, b, m, n, k, transpose_a != 0, transpose_b != 0);
  } else {
    MatMul<false>(device, output, a, b, m, n, k, transpose_a != 0, transpose_b != 0);
  }
}

}  // namespace orlune
