#include "networks/runtime/runtime_matmul.h"

#include <algorithm>
#include <cstring>

#include "networks/runtime/parallel_for.h"
#include "networks/runtime/runtime_check.h"
#include "networks/runtime/sgemm_kernels.h"
#include "networks/runtime/sgemm_onednn.h"

namespace orlune {

namespace {

constexpr const char* kSourcePath = "tensorflow/compiler/xla/service/cpu/runtime_matmul";
constexpr int kCheckLine = 69;

// Tiles split the product's units (row-major columns) in multiples of 16, one vector, and its
// frames (row-major rows) in multiples of 5, the kernel's register rows.
constexpr int64_t kUnitStep = 16;
constexpr int64_t kFrameStep = 5;

// Each tile cuts a frame band out of a unit slice of the weights. Cutting frames makes workers
// share a weight slice (it is read from the shared cache once it is in), so it only pays when
// the unit slices would otherwise be thin: a plan with r frame bands is charged this fraction
// of a tile more for each band beyond the first. At 15 threads the stacking product
// (256 units, 250 frames) ran at 410 GFLOP/s cut into 15 slices of 16-32 units and 590 cut into
// 3 slices × 5 bands; the feed-forward products (50 frames) lost 5-10% to any frame cut.
constexpr double kBandCharge = 0.03;

// On more than one thread, plan for this many tiles per thread: the caller and the workers pull
// tiles as they come free, so a worker that starts late or runs slow holds back a third of a
// share, not a whole one. 15 threads, median call, 3 vs 1: FFNN layer 1 191-205 vs 250-276 us,
// layers 2/3 454-467 vs 601-619, layer 4 239-240 vs 287-305, stacking products 593-676 vs
// 805-864 and 1993-2025 vs 2423-2636; 4 was no better than 3.
constexpr int64_t kTilesPerThread = 3;

struct Plan {
  int64_t unit_tiles = 1, frame_tiles = 1;
  int64_t units_per_tile = 0, frames_per_tile = 0;  // both multiples of the steps above
};

// At most `workers` tiles: every worker streams its own parts of the weights once, and a tile's
// work stays large against the few microseconds of handing it out. Of the splits that use at
// most `workers` tiles, the one whose largest tile is smallest, with the charge above.
// The sum (k) is never split: at 15 threads on the feed-forward products, 3 or 5 partial sums
// over 5 or 3 unit slices, then a pass adding them, took 1.1-1.4 times as long as 15 unit
// slices (the partial outputs are 400 KB each, and the reduction is a second round on the pool).
Plan MakePlan(int64_t m, int64_t n, int64_t workers) {
  const int64_t unit_steps = (m + kUnitStep - 1) / kUnitStep;
  const int64_t frame_steps = (n + kFrameStep - 1) / kFrameStep;
  Plan best;
  double best_cost = -1.0;
  for (int64_t c = 1; c <= std::min(workers, unit_steps); ++c) {
    const int64_t r = std::min(workers / c, frame_steps);
    const int64_t units = (unit_steps + c - 1) / c * kUnitStep;
    const int64_t frames = (frame_steps + r - 1) / r * kFrameStep;
    const double cost = static_cast<double>(units * frames) * (1.0 + kBandCharge * (r - 1));
    if (best_cost < 0.0 || cost < best_cost) {
      best_cost = cost;
      best.units_per_tile = units;
      best.frames_per_tile = frames;
      best.unit_tiles = (m + units - 1) / units;
      best.frame_tiles = (n + frames - 1) / frames;
    }
  }
  return best;
}

// Row-major view: output [n][m] = op_b · op_a, with b as the left operand. The 16-byte-aligned
// path takes the kernel that reads the weights in place when the processor has it and neither
// operand is transposed; the general path, and every transposed product, tiles oneDNN's sgemm.
// On one core with 50 frames both reach 85-95 GFLOP/s (0.8-0.9 of the sgemm peak), but oneDNN
// packs the weights into 74 KB it allocates on every call, and with 50 rows the packing is a
// fixed cost as large as a third of the arithmetic; the in-place kernel allocates nothing.
// Eigen's product, built for the baseline instruction set, ran at 23-26 GFLOP/s.
template <bool kAligned>
void MatMul(const IntraOpDevice& device, float* output, const float* a, const float* b, int64_t m,
            int64_t n, int64_t k, bool transpose_a, bool transpose_b) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    std::memset(output, 0, sizeof(float) * static_cast<size_t>(m * n));
    return;
  }
  const bool untransposed = kAligned && !transpose_a && !transpose_b;
  const SgemmKernelEntry& kernel = ActiveSgemmKernel();
  const int64_t lda = transpose_b ? n : k;  // leading dimension of the left (row-major b) operand
  const int64_t ldb = transpose_a ? k : m;
  const int64_t threads = std::max(device.thread_count, 1);
  const Plan plan = MakePlan(m, n, threads > 1 ? threads * kTilesPerThread : 1);
  auto tile = [&](int64_t t) {
    const int64_t c0 = (t % plan.unit_tiles) * plan.units_per_tile;
    const int64_t r0 = (t / plan.unit_tiles) * plan.frames_per_tile;
    const int64_t cols = std::min(plan.units_per_tile, m - c0);
    const int64_t rows = std::min(plan.frames_per_tile, n - r0);
    const float* left = transpose_b ? b + r0 : b + r0 * k;
    const float* right = transpose_a ? a + c0 * k : a + c0;
    float* out = output + r0 * m + c0;
    if (untransposed) {
      // On several threads the tiles' output is read next by the calling thread's pass.
      kernel.gemm(rows, cols, k, left, lda, right, ldb, false, out, m, threads > 1);
    } else {
      SgemmRowMajor(transpose_b, transpose_a, rows, cols, k, left, lda, right, ldb, 0.0f, out, m);
    }
  };
  ParallelFor(device, plan.unit_tiles * plan.frame_tiles, TileFn(tile));
}

}  // namespace

void runtime_matmul(const GraphRunOptions* run_options, float* output, const float* a,
                    const float* b, int64_t m, int64_t n, int64_t k, int32_t transpose_a,
                    int32_t transpose_b) {
  const IntraOpDevice& device = RequireDevice(run_options, kSourcePath, kCheckLine);
  PrepareThreadForProducts();  // the calling thread's tiles then allocate nothing
  const bool aligned = ((reinterpret_cast<uintptr_t>(output) | reinterpret_cast<uintptr_t>(a) |
                         reinterpret_cast<uintptr_t>(b)) & 15) == 0;
  if (aligned) {
    MatMul<true>(device, output, a, b, m, n, k, transpose_a != 0, transpose_b != 0);
  } else {
    MatMul<false>(device, output, a, b, m, n, k, transpose_a != 0, transpose_b != 0);
  }
}

}  // namespace orlune
