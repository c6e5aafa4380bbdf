#include "networks/runtime/runtime_matmul.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <tuple>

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

// A product cut into frame bands keeps at least this many frames in each. Every band streams its
// unit slice's weights again, and a tile of 25 frames does half the arithmetic per weight read
// of one of 50. On a 15-core AMD EPYC Zen 3 (AVX2 + FMA, no AVX-512), FFNN layer 4 (1024 units,
// 50 frames) at 15 threads in 44 tiles of 48 units × 25 frames ran level with 32 tiles of 32 ×
// 50 (RunFFNN 0.99-1.00 of the time), which give the busiest thread 1.3 times the work, and
// RunFFNN took 1.02-1.04 of the time it took with 64 tiles of 16 × 50 (runs alternating the two
// plans in one process, 6 of 6, either plan first).
constexpr int64_t kMinBandFrames = 50;

// On more than one thread, plan for this many tiles per thread: the caller and the workers pull
// tiles as they come free, so a worker that starts late or runs slow holds back a third of a
// share, not a whole one. 15 threads, median call, 3 vs 1: FFNN layer 1 191-205 vs 250-276 us,
// layers 2/3 454-467 vs 601-619, layer 4 239-240 vs 287-305, stacking products 593-676 vs
// 805-864 and 1993-2025 vs 2423-2636; 4 was no better than 3.
constexpr int64_t kTilesPerThread = 3;

// The plan above can leave the last round of tiles nearly empty (FFNN layer 4 at 15 threads, 64
// unit steps: 32 tiles of 2 steps, the last round 2 tiles). So a second plan is drawn up, the one
// whose rounds of tiles take least time at 2-5 tiles per thread, and it is taken where its tiles,
// pulled as the pool pulls them, finish by this fraction of the first plan's time. Same machine,
// runs alternating the two rules in one process, RunFFNN (the convolutional networks' plans are
// the same at 4, 8 and 15 threads): at 15 threads (layer 4 in 64 tiles of 16 units) 0.97-1.00 of
// the time, 0.984 and 0.988 over the two orders; at 8 (layers 1-3 in 16 tiles of 128 units,
// layer 4 in 16 of 64) 0.88-0.96, 4 of 4 faster; at 4 (layer 4 in 8 tiles of 128) 0.98-1.04,
// level. Whichever rule ran second was 1.5-3% slower at 4 and 15 threads, so each was run in
// both orders.
constexpr double kShorterPlan = 0.9;
constexpr int64_t kMinTilesPerThread = 2;
constexpr int64_t kMaxTilesPerThread = 5;

struct Plan {
  int64_t unit_tiles = 1, frame_tiles = 1;
  int64_t units_per_tile = 0, frames_per_tile = 0;  // both multiples of the steps above

  int64_t tiles() const { return unit_tiles * frame_tiles; }
  double band_charge() const { return 1.0 + kBandCharge * static_cast<double>(frame_tiles - 1); }
};

Plan PlanOf(int64_t m, int64_t n, int64_t units, int64_t frames) {
  Plan p;
  p.units_per_tile = units;
  p.frames_per_tile = frames;
  p.unit_tiles = (m + units - 1) / units;
  p.frame_tiles = (n + frames - 1) / frames;
  return p;
}

// At most `workers` tiles: every worker streams its own parts of the weights once, and a tile's
// work stays large against the few microseconds of handing it out. Of the splits that use at
// most `workers` tiles, the one whose largest tile is smallest, with the charge above.
// The sum (k) is never split: at 15 threads on the feed-forward products, 3 or 5 partial sums
// over 5 or 3 unit slices, then a pass adding them, took 1.1-1.4 times as long as 15 unit
// slices (the partial outputs are 400 KB each, and the reduction is a second round on the pool).
Plan SmallestTilesPlan(int64_t m, int64_t n, int64_t workers) {
  const int64_t unit_steps = (m + kUnitStep - 1) / kUnitStep;
  const int64_t frame_steps = (n + kFrameStep - 1) / kFrameStep;
  Plan best;
  double best_cost = -1.0;
  for (int64_t c = 1; c <= std::min(workers, unit_steps); ++c) {
    int64_t r = std::min(workers / c, frame_steps);
    while (r > 1 && (frame_steps + r - 1) / r * kFrameStep < kMinBandFrames) --r;
    const int64_t units = (unit_steps + c - 1) / c * kUnitStep;
    const int64_t frames = (frame_steps + r - 1) / r * kFrameStep;
    const double cost = static_cast<double>(units * frames) * (1.0 + kBandCharge * (r - 1));
    if (best_cost < 0.0 || cost < best_cost) {
      best_cost = cost;
      best = PlanOf(m, n, units, frames);
    }
  }
  return best;
}

// Of the splits into at most kMaxTilesPerThread tiles per thread (and at least
// kMinTilesPerThread where there are any), the one whose rounds of tiles take least time, the
// largest tile's time each; of equal ones, that nearest kTilesPerThread tiles per thread.
Plan FewestRoundsPlan(int64_t m, int64_t n, int64_t threads) {
  const int64_t unit_steps = (m + kUnitStep - 1) / kUnitStep;
  const int64_t frame_steps = (n + kFrameStep - 1) / kFrameStep;
  Plan best;
  // Compared in order: too few tiles, then (among too few) more tiles first, the time, and the
  // distance from kTilesPerThread per thread.
  std::tuple<bool, int64_t, double, int64_t> best_key;
  bool have = false;
  for (int64_t c = 1; c <= unit_steps; ++c) {
    const int64_t units = (unit_steps + c - 1) / c * kUnitStep;
    for (int64_t r = 1; r <= frame_steps; ++r) {
      const int64_t frames = (frame_steps + r - 1) / r * kFrameStep;
      if (r > 1 && frames < kMinBandFrames) break;
      const Plan p = PlanOf(m, n, units, frames);
      if (p.tiles() > kMaxTilesPerThread * threads) break;
      const bool too_few = p.tiles() < kMinTilesPerThread * threads;
      const int64_t rounds = (p.tiles() + threads - 1) / threads;
      const auto key = std::make_tuple(
          too_few, too_few ? -p.tiles() : 0,
          static_cast<double>(rounds * units * frames) * p.band_charge(),
          std::abs(p.tiles() - kTilesPerThread * threads));
      if (!have || key < best_key) {
        have = true;
        best_key = key;
        best = p;
      }
    }
  }
  return best;
}

// Pools up to this size weigh the second plan; larger ones keep the first.
constexpr int64_t kMaxSimulatedThreads = 256;

// When the last of `plan`'s tiles is done, in units × frames, with each tile handed in order to
// the thread that comes free first, as the pool's shared counter does.
double PulledTilesFinish(const Plan& plan, int64_t m, int64_t n, int64_t threads) {
  std::array<double, kMaxSimulatedThreads> free_at{};
  const auto end = free_at.begin() + threads;
  for (int64_t t = 0; t < plan.tiles(); ++t) {
    const int64_t units =
        std::min(plan.units_per_tile, m - (t % plan.unit_tiles) * plan.units_per_tile);
    const int64_t frames =
        std::min(plan.frames_per_tile, n - (t / plan.unit_tiles) * plan.frames_per_tile);
    *std::min_element(free_at.begin(), end) +=
        static_cast<double>(units * frames) * plan.band_charge();
  }
  return *std::max_element(free_at.begin(), end);
}

// One tile on one thread; on more, the plan of the smallest tiles, or the one of the fewest
// rounds where its pulled tiles finish by kShorterPlan of the other's time.
Plan MakePlan(int64_t m, int64_t n, int64_t threads) {
  if (threads <= 1) {
    return PlanOf(m, n, (m + kUnitStep - 1) / kUnitStep * kUnitStep,
                  (n + kFrameStep - 1) / kFrameStep * kFrameStep);
  }
  const Plan smallest = SmallestTilesPlan(m, n, threads * kTilesPerThread);
  if (threads > kMaxSimulatedThreads) return smallest;
  const Plan fewest = FewestRoundsPlan(m, n, threads);
  return PulledTilesFinish(fewest, m, n, threads) <=
                 kShorterPlan * PulledTilesFinish(smallest, m, n, threads)
             ? fewest
             : smallest;
}

// The plan of this thread's last few products: the networks repeat a handful of shapes, and
// drawing up a plan takes a few microseconds.
Plan CachedPlan(int64_t m, int64_t n, int64_t threads) {
  struct Entry {
    int64_t m = -1, n = -1, threads = -1;
    Plan plan;
  };
  thread_local std::array<Entry, 16> entries;
  thread_local size_t next = 0;
  for (const Entry& e : entries) {
    if (e.m == m && e.n == n && e.threads == threads) return e.plan;
  }
  Entry& e = entries[next];
  next = (next + 1) % entries.size();
  e = Entry{m, n, threads, MakePlan(m, n, threads)};
  return e.plan;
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
  const Plan plan = CachedPlan(m, n, threads);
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
  ParallelFor(device, plan.tiles(), TileFn(tile));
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
