#include "networks/runtime/runtime_conv2d.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "networks/runtime/parallel_for.h"
#include "networks/runtime/runtime_check.h"
#include "networks/runtime/runtime_conv2d_internal.h"
#include "networks/runtime/sgemm_kernels.h"

namespace orlune {
namespace conv_internal {

namespace {

constexpr const char* kSourcePath = "tensorflow/compiler/xla/service/cpu/runtime_conv2d";
constexpr int kCheckLine = 37;

// Floor and ceiling of a / b for b > 0 and any sign of a.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// The input index that extended position `e` holds along one axis, or -1 where the extended
// input is a padding or dilation zero.
int64_t SourceIndex(int64_t e, int64_t pad, int64_t dilation, int64_t size) {
  const int64_t p = e - pad;
  if (p < 0 || p % dilation != 0) return -1;
  const int64_t r = p / dilation;
  return r < size ? r : -1;
}

// ---------------------------------------------------------------------------------------------
// Plain path.

void PlainPositions(float* output, const float* input, const float* kernel, const Conv2DShape& s,
                    int64_t first, int64_t last) {
  const int64_t groups = std::max<int64_t>(s.groups, 1);
  const int64_t per_group = s.k_filters / groups;
  for (int64_t pos = first; pos < last; ++pos) {
    const int64_t x = pos % s.out_cols;
    const int64_t y = (pos / s.out_cols) % s.out_rows;
    const int64_t b = pos / (s.out_cols * s.out_rows);
    float* out = output + pos * s.k_filters;
    std::fill(out, out + s.k_filters, 0.0f);
    for (int64_t i = 0; i < s.k_rows; ++i) {
      const int64_t r = SourceIndex(y * s.stride_rows + i * s.k_dilation_rows, s.pad_top,
                                    s.in_dilation_rows, s.in_rows);
      if (r < 0) continue;
      for (int64_t j = 0; j < s.k_cols; ++j) {
        const int64_t c = SourceIndex(x * s.stride_cols + j * s.k_dilation_cols, s.pad_left,
                                      s.in_dilation_cols, s.in_cols);
        if (c < 0) continue;
        const float* in = input + ((b * s.in_rows + r) * s.in_cols + c) * s.in_channels;
        const float* w = kernel + (i * s.k_cols + j) * s.k_channels * s.k_filters;
        for (int64_t g = 0; g < groups; ++g) {
          float* out_g = out + g * per_group;
          for (int64_t ch = 0; ch < s.k_channels; ++ch) {
            const float v = in[g * s.k_channels + ch];
            const float* w_row = w + ch * s.k_filters + g * per_group;
            for (int64_t f = 0; f < per_group; ++f) out_g[f] += v * w_row[f];
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tap-by-tap GEMM path for one-row convolutions along the columns.
//
// With input dilation d and stride s the output frames fall into P = d / gcd(s, d) phases
// f = P·q + ρ. Within a phase, tap j reads a real input frame either for no q or for every q,
// and then frame r0 + a·q with a = P·s / d: one GEMM whose input rows are a·in_channels apart
// and whose output rows are P·k_filters apart, over the q for which that frame exists.

constexpr int kMaxTaps = 16;
constexpr int kMaxPhases = 8;

struct TapPlan {
  int64_t tap;     // kernel column
  int64_t r0;      // input frame at q = 0 (may lie outside the input)
  int64_t lo, hi;  // q range in which the input frame exists
};

struct PhasePlan {
  int64_t rows = 0;  // output frames in this phase
  int first_tap = 0, tap_count = 0;  // its taps in TapGemmPlan::taps
};

// A tap reads real input frames in at most one phase (the phases differ in the residue of
// ρ·stride modulo the dilation), so the phases share one table of at most kMaxTaps taps. Kept
// small: each thread caches a few plans in thread-local storage, which the C library reserves
// on the stack of every thread of a host that links the library.
struct TapGemmPlan {
  int64_t phases = 1;
  int64_t step = 1;  // input frames between consecutive q
  PhasePlan phase[kMaxPhases];
  TapPlan taps[kMaxTaps];  // by phase; in each, widest coverage first, so most rows start
                           // with one full product
  int64_t row_tile = 1, rows_per_tile = 1;  // q ranges
  int64_t col_tile = 1, cols_per_tile = 1;  // output-channel ranges
  // Where every tap of a one-phase convolution reads consecutive input frames (no dilation),
  // the frames a row reads lie one after another in the input and the taps' kernels one after
  // another in the kernel, so rows [fused_lo, fused_hi), which every tap reaches, are one
  // product over k_cols * in_channels, one pass over the output instead of one per tap.
  // Empty (lo = hi) where that does not hold. Only kernels that read rows of A where they lie
  // can take such overlapping rows; oneDNN refuses a leading dimension below the row length.
  // AMD EPYC Zen 3, one thread, against tap by tap in the same run: CNN1's output convolution
  // (1000 frames, 64 -> 6 channels) 0.85-0.88 of the time, CNN2's input convolution 0.96-0.97,
  // CNN1's 0.99-1.01; whole CNN2 runs 0.98 (median of 5 in turn), CNN1 runs level.
  int64_t fused_lo = 0, fused_hi = 0;
  int64_t fused_r0 = 0;  // the first tap's input frame at q = 0
};

// Tiling. A call's workers start one after another: ParallelFor's caller wakes each parked
// worker in turn (about 8 us apiece on this 15-core VM: an empty call over 15 sleeping workers
// takes ~110 us) and finds lingering ones at once (ParallelFor keeps workers awake for a while
// after a call, and the graphs' calls come tens of microseconds apart), so kWorkerStartUs is
// taken between the two. Workers pull tiles from a shared counter, so those that start early
// take more tiles. A tile takes tile_us at one core's GEMM rate with a loss per row and per
// column (single-thread oneDNN sgemm here: about 100 GFLOP/s from 32x32 tiles up, two thirds of
// that at 8 rows or 16 columns). With every core busy, tiles run up to twice as long as alone
// and some workers start milliseconds late; finer tiles let the others take up the slack, which
// the model counts as one extra tile time at the end (kStragglerTiles). Measured, CNN2's
// 800x1024 down-convolution at 15 threads: 15 tiles 541 GFLOP/s, 45 tiles 752, 60 tiles 789.
// Small calls so take few workers, large ones several tiles per worker.
// The loss and fixed-cost constants are set for the in-place kernels, which serve the tap
// products wherever the processor has AVX2: they pack each 16-column panel of a tile's kernel
// slice once and share it among the tile's rows. They were chosen by timing, at 4, 8 and 15
// threads, every grid that the model picks for some setting of them, for each of the networks'
// convolutions other than the small calls below, with kernels cycled as in a run, and keeping
// the setting under which both networks' convolutions took least at all three thread counts
// (AMD EPYC Zen 3, 15 cores; against the earlier row loss 24, column loss 16 and tile cost 5 us,
// convolution time 0.90-1.01 of theirs). Whole runs, 6 in turn at each count, against the
// earlier constants: CNN2 0.95 / 0.95 / 0.975 at 15 / 8 / 4 threads, CNN1 0.99 / 0.96 / 0.99.
// CNN2's band core (200 frames x 256 channels, 126 calls a run) now takes 3 x 16 tiles of 67
// frames and 16 channels at 15 threads: 112 / 162 / 127 us a call in three sweeps against
// 124 / 169 / 148 for the earlier 4 x 8 tiles of 50 frames and 32 channels.
constexpr double kGemmFlopsPerUs = 1.0e5;
constexpr double kRowLoss = 4.0;
constexpr double kColLoss = 2.0;
constexpr double kGemmCallUs = 0.3;
constexpr double kTileUs = 2.0;  // a tile's fixed cost on a busy pool: fetching its operands anew
constexpr double kWorkerStartUs = 4.0;
constexpr double kStragglerTiles = 1.0;
constexpr int64_t kColQuantum = 16;  // one vector of the widest kernels
// Tiles take whole blocks of the in-place kernels' 5 register rows where that keeps their count:
// a tile of 16 rows runs a block of one row after three of five. AMD EPYC Zen 3, 15 threads,
// 3 runs in turn against the unrounded tiles: CNN1's Conv3Down2 1000x512 0.90-0.96 of the time,
// 500x256 0.92-0.93, its ConvUp2 forms 0.96-1.0; CNN2's 71-channel output convolution and its
// Conv3Same level.
constexpr int64_t kRowStep = 5;
constexpr int64_t kMaxTilesPerThread = 4;

// Calls smaller than this at one core's rate (CNN1's band-core convolutions, 250 frames of 64
// channels, about 6 MFLOP and 126 of them a run) split their frames only, into tiles of at least
// kSmallCallTileRows frames and at most two per thread. Their workers are found lingering, so the
// model's start-up and per-row charges overstate what more tiles cost: it stops at 7 tiles with
// the constants above and stopped at 10 (5 x 2) with the earlier ones.
// AMD EPYC Zen 3, 15 threads, the median call with 126 kernels in turn: 4 tiles 36 us, 10 tiles
// 23, 15-16 tiles (16-17 frames) 17.6-17.7, 28 tiles 19, and 5 x 2 tiles 23-29; a whole CNN1
// run took 0.96 of the time with the earlier model's plan (median of 10 runs in turn). At 8
// threads the rule's 16 tiles left whole runs level with the model's plan, and so did 16 tiles at
// 4 threads, where the rule takes 8 and the model 5. Between one and two tiles per thread (250
// frames at 9 to 15 threads) the rule takes one per thread; with the kernels read in place, same
// machine at 15 threads, pairs in turn against 16 tiles of 16 frames: 15 tiles of 17 took 0.92
// of the median call with cold kernels (6 of 6 faster; 0.94, 8 of 8, in an earlier sweep) and
// 0.98 with warm ones, where the 16th tile ran after the others had finished theirs.
constexpr double kSmallCallUs = 100.0;
constexpr int64_t kSmallCallTileRows = 16;

double ModelWallUs(int64_t tiles, double tile_us, int64_t threads) {
  const double c = kWorkerStartUs;
  const int64_t workers = std::min(tiles, threads);
  const double w = static_cast<double>(workers);
  const double straggler = workers > 1 ? kStragglerTiles * tile_us : 0.0;
  return std::max(c * w + tile_us, c * (w + 1.0) / 2.0 +
                                       static_cast<double>(tiles) / w * tile_us + straggler);
}

// The grid whose modelled wall time is least.
void SearchTiles(TapGemmPlan& plan, const Conv2DShape& s, int64_t threads, int64_t taps_per_row,
                 double flops_per_cell) {
  const int64_t q_rows = plan.phase[0].rows, cols = s.k_filters;
  const int64_t col_units = CeilDiv(cols, kColQuantum);
  const int64_t max_tiles = kMaxTilesPerThread * threads;
  double best = -1.0;
  for (int64_t nt = 1; nt <= std::min(col_units, max_tiles); ++nt) {
    const int64_t tile_cols = std::min(cols, CeilDiv(col_units, nt) * kColQuantum);
    const int64_t real_nt = CeilDiv(cols, tile_cols);
    for (int64_t mt = 1; mt <= std::min(q_rows, max_tiles / nt); ++mt) {
      const int64_t tile_rows = CeilDiv(q_rows, mt);
      const int64_t real_mt = CeilDiv(q_rows, tile_rows);
      const double tile_us = (tile_rows + kRowLoss) * (tile_cols + kColLoss) * flops_per_cell /
                                 kGemmFlopsPerUs +
                             static_cast<double>(taps_per_row) * kGemmCallUs + kTileUs;
      const double wall = ModelWallUs(s.batch * real_mt * real_nt, tile_us, threads);
      if (best < 0.0 || wall < best) {
        best = wall;
        plan.row_tile = real_mt;
        plan.rows_per_tile = tile_rows;
        plan.col_tile = real_nt;
        plan.cols_per_tile = tile_cols;
      }
    }
  }
}

void ChooseTiles(TapGemmPlan& plan, const Conv2DShape& s, int64_t threads) {
  const int64_t q_rows = plan.phase[0].rows, cols = s.k_filters;
  int64_t taps_per_row = 0;
  for (int64_t rho = 0; rho < plan.phases; ++rho) taps_per_row += plan.phase[rho].tap_count;
  const double flops_per_cell = 2.0 * static_cast<double>(taps_per_row * s.in_channels);
  const double call_us =
      static_cast<double>(q_rows * cols) * flops_per_cell / kGemmFlopsPerUs;
  if (threads > 1 && call_us < kSmallCallUs) {
    plan.rows_per_tile =
        std::min(q_rows, std::max(kSmallCallTileRows, CeilDiv(q_rows, 2 * threads)));
    plan.row_tile = CeilDiv(q_rows, plan.rows_per_tile);
    // Between one and two tiles per thread, the few tiles of the second round hold the call
    // for a whole tile while the other workers wait: one taller tile per thread instead.
    if (plan.row_tile > threads && plan.row_tile < 2 * threads) {
      plan.rows_per_tile = CeilDiv(q_rows, threads);
      plan.row_tile = CeilDiv(q_rows, plan.rows_per_tile);
    }
    plan.cols_per_tile = cols;
    plan.col_tile = 1;
  } else {
    SearchTiles(plan, s, threads, taps_per_row, flops_per_cell);
  }
  const int64_t whole = std::min(q_rows, CeilDiv(plan.rows_per_tile, kRowStep) * kRowStep);
  if (CeilDiv(q_rows, whole) == plan.row_tile) plan.rows_per_tile = whole;
}

void MakePlan(TapGemmPlan& plan, const Conv2DShape& s, int64_t threads) {
  const int64_t d = s.in_dilation_cols;
  const int64_t P = d / std::gcd(s.stride_cols, d);
  plan.phases = P;
  plan.step = P * s.stride_cols / d;
  for (int64_t rho = 0; rho < P; ++rho) {
    PhasePlan& ph = plan.phase[rho];
    ph.rows = rho < s.out_cols ? CeilDiv(s.out_cols - rho, P) : 0;
    ph.first_tap = rho == 0 ? 0 : plan.phase[rho - 1].first_tap + plan.phase[rho - 1].tap_count;
    ph.tap_count = 0;
    TapPlan* taps = plan.taps + ph.first_tap;
    for (int64_t j = 0; j < s.k_cols; ++j) {
      const int64_t t = rho * s.stride_cols + j * s.k_dilation_cols - s.pad_left;
      if (((t % d) + d) % d != 0) continue;
      TapPlan tp;
      tp.tap = j;
      tp.r0 = FloorDiv(t, d);
      tp.lo = std::max<int64_t>(0, CeilDiv(-tp.r0, plan.step));
      tp.hi = std::min(ph.rows, FloorDiv(s.in_cols - 1 - tp.r0, plan.step) + 1);
      if (tp.hi <= tp.lo) continue;
      taps[ph.tap_count++] = tp;
    }
    // Insertion sort: stable and in place. std::stable_sort takes a temporary buffer from the
    // heap, and plans are made during runs.
    for (int i = 1; i < ph.tap_count; ++i) {
      const TapPlan t = taps[i];
      int j = i;
      for (; j > 0 && taps[j - 1].hi - taps[j - 1].lo < t.hi - t.lo; --j) taps[j] = taps[j - 1];
      taps[j] = t;
    }
  }
  const PhasePlan& first = plan.phase[0];
  plan.fused_lo = plan.fused_hi = plan.fused_r0 = 0;
  if (P == 1 && s.k_dilation_cols == 1 && first.tap_count == s.k_cols && s.k_cols > 1) {
    plan.fused_hi = first.rows;
    for (int k = 0; k < first.tap_count; ++k) {
      const TapPlan& tp = plan.taps[first.first_tap + k];
      plan.fused_lo = std::max(plan.fused_lo, tp.lo);
      plan.fused_hi = std::min(plan.fused_hi, tp.hi);
      if (tp.tap == 0) plan.fused_r0 = tp.r0;
    }
    if (plan.fused_hi < plan.fused_lo) plan.fused_hi = plan.fused_lo;
  }
  ChooseTiles(plan, s, threads);
}

// The networks repeat a few shapes (one of them 126 times a run): each thread remembers the
// plans of its last few shapes, which saves the tile search (about 1-2 us at 15 threads). A
// convolutional network's run uses 7 shapes, so with room for 8 a warm run plans nothing.
constexpr int kCachedPlans = 8;

struct CachedPlanEntry {
  Conv2DShape shape;
  int64_t threads = 0;  // 0: empty
  TapGemmPlan plan;
};

static_assert(sizeof(Conv2DShape) == 21 * sizeof(int64_t), "compared as bytes: no padding");

bool SameShape(const Conv2DShape& a, const Conv2DShape& b) {
  return std::memcmp(&a, &b, sizeof(Conv2DShape)) == 0;
}

TapGemmPlan CachedPlan(const Conv2DShape& shape, int64_t threads) {
  thread_local CachedPlanEntry cache[kCachedPlans];
  thread_local int next = 0;
  for (const CachedPlanEntry& e : cache) {
    if (e.threads == threads && SameShape(e.shape, shape)) return e.plan;
  }
  CachedPlanEntry& e = cache[next];
  next = (next + 1) % kCachedPlans;
  MakePlan(e.plan, shape, threads);
  e.shape = shape;
  e.threads = threads;
  return e.plan;
}

// The tiles of a last round that would leave workers waiting, cut into pieces. Workers take
// tiles in order, so with 48 tiles for 15 threads (CNN2's Conv3Same) three of them run a fourth
// tile while the other twelve wait; cut into five pieces each, those three tiles end the call as
// fifteen pieces, one per thread, and every thread does about 3.2 tiles' work. R tiles cut into
// p pieces take ceil(R·p / T) rounds of 1/p of a tile on T threads, R/T at best: 56 tiles (both
// input convolutions) leave 11, which in 4 pieces end 0.75 of a tile after the full rounds
// instead of 1. A tile is cut into its 16-column panels first, which packs no panel twice and
// reads each panel of the kernel once, and then, for the pieces still wanted, into row blocks of
// kRowStep. Every output's sum is the same as in the whole tile.
// AMD EPYC Zen 3, 15 threads, whole tiles and pieces in alternate calls of one process (which
// keeps a busy host's swings out of the ratio), median call: CNN2's Conv3Same 0.90-0.91 of the
// time (level while the host was busy), its 400-frame down-convolution 0.85-0.86 in 4 column
// pieces (0.90-0.91 in 5 row pieces), its first up-convolution 0.89 in 2 x 2 pieces (0.92 in 5
// row pieces), its output convolution 0.89-0.92, both input convolutions 0.95-0.97, CNN1's
// down-convolutions 0.94-0.96 and its up-convolutions, whose tiles take a few microseconds,
// 0.97-0.99. Whole runs in alternation: RunCNN2 0.93-0.96 (5 of 5), RunCNN1 0.94-1.00.
struct LastRoundSplit {
  int64_t first = 0;  // the first tile cut; tiles before it run whole
  int64_t col_pieces = 1, row_pieces = 1;
  int64_t pieces() const { return col_pieces * row_pieces; }
};

// Fewer pieces are kept where they end the call within this much of a tile of the soonest end:
// the input convolutions take 4 pieces (0.75 of a tile), not 15 (0.73); CNN2's Conv3Same takes
// 5 (0.2), not 4 (0.25).
constexpr double kPieceGain = 0.04;

// How long after the full rounds `last_round` tiles cut into p pieces each end, in tiles.
double LastRoundEnd(int64_t last_round, int64_t threads, int64_t p) {
  return static_cast<double>(CeilDiv(last_round * p, threads)) / static_cast<double>(p);
}

// The fewest pieces per tile, at most `most`, whose rounds end within kPieceGain of the soonest.
int64_t PiecesPerTile(int64_t last_round, int64_t threads, int64_t most) {
  double soonest = 1.0;
  for (int64_t p = 2; p <= most; ++p) {
    soonest = std::min(soonest, LastRoundEnd(last_round, threads, p));
  }
  int64_t p = 1;
  while (LastRoundEnd(last_round, threads, p) > soonest + kPieceGain) ++p;
  return p;
}

LastRoundSplit SplitLastRound(const TapGemmPlan& plan, int64_t tiles, int64_t threads) {
  LastRoundSplit split;
  split.first = tiles;
  const int64_t last_round = tiles % threads;
  if (threads <= 1 || tiles <= threads || last_round == 0) return split;
  const int64_t col_units = CeilDiv(plan.cols_per_tile, kColQuantum);
  const int64_t row_blocks = CeilDiv(plan.rows_per_tile, kRowStep);
  const int64_t pieces =
      PiecesPerTile(last_round, threads, std::min(threads, col_units * row_blocks));
  if (pieces < 2) return split;
  const int64_t col_pieces = std::min(pieces, col_units);
  const int64_t row_pieces = std::clamp<int64_t>(pieces / col_pieces, 1, row_blocks);
  // Fewer pieces than wanted (8 wanted of a tile of 3 panels: 3 x 2) may end no sooner.
  if (LastRoundEnd(last_round, threads, col_pieces * row_pieces) >= 1.0) return split;
  split.first = tiles - last_round;
  split.col_pieces = col_pieces;
  split.row_pieces = row_pieces;
  return split;
}

struct TapGemmTile {
  const TapGemmPlan* plan;
  const Conv2DShape* s;
  float* output;
  const float* input;
  const float* kernel;
  LastRoundSplit split;

  // Work item `item`: a whole tile, or a piece of a tile of the last round.
  void operator()(int64_t item) const {
    int64_t t = item, piece = 0;
    if (item >= split.first) {
      t = split.first + (item - split.first) / split.pieces();
      piece = (item - split.first) % split.pieces();
    }
    const int64_t tiles_per_image = plan->row_tile * plan->col_tile;
    const int64_t b = t / tiles_per_image;
    const int64_t mi = (t % tiles_per_image) / plan->col_tile;
    const int64_t ni = t % plan->col_tile;
    int64_t n0 = ni * plan->cols_per_tile;
    int64_t n = std::min(plan->cols_per_tile, s->k_filters - n0);
    int64_t q_begin = mi * plan->rows_per_tile;
    int64_t q_end = std::min(q_begin + plan->rows_per_tile, plan->phase[0].rows);
    if (t >= split.first) {
      const int64_t pc = piece % split.col_pieces, pr = piece / split.col_pieces;
      const int64_t units = CeilDiv(n, kColQuantum);
      const int64_t c0 = units * pc / split.col_pieces * kColQuantum;
      n = std::min(n, units * (pc + 1) / split.col_pieces * kColQuantum) - c0;
      n0 += c0;
      const int64_t blocks = CeilDiv(q_end - q_begin, kRowStep);
      const int64_t r0 = q_begin + blocks * pr / split.row_pieces * kRowStep;
      q_end = std::min(q_end, q_begin + blocks * (pr + 1) / split.row_pieces * kRowStep);
      q_begin = r0;
      if (n <= 0 || q_end <= q_begin) return;  // a short last tile has fewer row blocks
    }
    Run(b, n0, n, q_begin, q_end);
  }

  // Output channels [n0, n0 + n) of rows [q_begin, q_end) of every phase of image b.
  void Run(int64_t b, int64_t n0, int64_t n, int64_t q_begin, int64_t q_end) const {
    const int64_t F = s->k_filters;
    const int64_t C = s->in_channels;
    const int64_t ldc = plan->phases * F;
    const int64_t lda = plan->step * C;
    const float* image = input + b * s->in_cols * C;
    const SgemmKernelEntry& gemm_kernel = ActiveSgemmKernel();
    for (int64_t rho = 0; rho < plan->phases; ++rho) {
      const PhasePlan& ph = plan->phase[rho];
      const int64_t qa = q_begin;
      const int64_t qb = std::min(q_end, ph.rows);
      if (qa >= qb) continue;
      float* out = output + (b * s->out_cols + rho) * F + n0;  // row q at out + q·ldc
      // A tile whose rows every tap reaches is one product over all taps. A tile that holds an
      // edge row goes tap by tap: split off, an edge row would be a product of its own one row
      // high, which costs as much as several rows (CNN2's Conv3Same took 1.06 times as long at
      // one thread with its two edge rows split off).
      // C is written through the cache: streamed like the products' tiles, the convolutions'
      // tiles ran level (RunCNN1 and RunCNN2 at 15 threads, 0.99-1.01 of the time), and tap by
      // tap each product reads back the rows the one before wrote.
      if (qa >= plan->fused_lo && qb <= plan->fused_hi && gemm_kernel.takes_overlapping_rows) {
        gemm_kernel.gemm(qb - qa, n, s->k_cols * C,
                         image + (plan->fused_r0 + qa * plan->step) * C, lda, kernel + n0, F,
                         false, out + qa * ldc, ldc, false);
        continue;
      }
      auto zero_rows = [&](int64_t lo, int64_t hi) {
        for (int64_t q = lo; q < hi; ++q) std::memset(out + q * ldc, 0, sizeof(float) * n);
      };
      // [ia, ib): the rows already holding a partial sum. Each tap adds its product where a
      // row is initialised and writes it (beta 0) where not, so every row is written once
      // before it is accumulated into.
      int64_t ia = qa, ib = qa;
      for (int k = 0; k < ph.tap_count; ++k) {
        const TapPlan& tp = plan->taps[ph.first_tap + k];
        const int64_t lo = std::max(tp.lo, qa), hi = std::min(tp.hi, qb);
        if (lo >= hi) continue;
        auto gemm = [&](int64_t r_lo, int64_t r_hi, bool accumulate) {
          if (r_hi <= r_lo) return;
          gemm_kernel.gemm(r_hi - r_lo, n, C, image + (tp.r0 + r_lo * plan->step) * C, lda,
                           kernel + tp.tap * C * F + n0, F, accumulate, out + r_lo * ldc, ldc,
                           false);
        };
        if (ia == ib) {
          gemm(lo, hi, false);
          ia = lo;
          ib = hi;
          continue;
        }
        if (lo > ib) {
          zero_rows(ib, lo);
          ib = lo;
        }
        if (hi < ia) {
          zero_rows(hi, ia);
          ia = hi;
        }
        gemm(lo, std::min(hi, ia), false);
        gemm(std::max(lo, ia), std::min(hi, ib), true);
        gemm(std::max(lo, ib), hi, false);
        ia = std::min(ia, lo);
        ib = std::max(ib, hi);
      }
      if (ia == ib) {
        zero_rows(qa, qb);
      } else {
        zero_rows(qa, ia);
        zero_rows(ib, qb);
      }
    }
  }
};

}  // namespace

void Conv2DPlain(const IntraOpDevice& device, float* output, const float* input,
                 const float* kernel, const Conv2DShape& shape) {
  const int64_t positions = shape.batch * shape.out_rows * shape.out_cols;
  if (positions <= 0 || shape.k_filters <= 0) return;
  const int64_t threads = std::max<int64_t>(device.thread_count, 1);
  const int64_t tiles = std::min(positions, 4 * threads);
  auto tile = [&](int64_t t) {
    PlainPositions(output, input, kernel, shape, positions * t / tiles,
                   positions * (t + 1) / tiles);
  };
  ParallelFor(device, tiles, TileFn(tile));
}

bool TapGemmApplies(const Conv2DShape& s) {
  return s.in_rows == 1 && s.k_rows == 1 && s.out_rows == 1 && s.pad_top == 0 &&
         s.groups == 1 && s.in_channels == s.k_channels && s.in_channels > 0 && s.batch >= 0 &&
         s.k_cols >= 1 && s.k_cols <= kMaxTaps && s.stride_cols >= 1 && s.stride_rows >= 1 &&
         s.in_dilation_cols >= 1 && s.k_dilation_cols >= 1 && s.in_dilation_rows >= 1 &&
         s.k_dilation_rows >= 1 &&
         s.in_dilation_cols / std::gcd(s.stride_cols, s.in_dilation_cols) <= kMaxPhases;
}

namespace {

// A call's plan, with the grid a test forces where it does, and its work items.
struct TapGemmWork {
  TapGemmPlan plan;
  int64_t tiles = 0;
  LastRoundSplit split;
  int64_t items() const { return split.first + (tiles - split.first) * split.pieces(); }
};

TapGemmWork PlanWork(const Conv2DShape& shape, int64_t threads, int64_t row_tiles,
                     int64_t col_tiles) {
  TapGemmWork work;
  TapGemmPlan& plan = work.plan;
  plan = CachedPlan(shape, threads);
  if (row_tiles > 0) {
    plan.rows_per_tile = CeilDiv(plan.phase[0].rows, row_tiles);
    plan.row_tile = CeilDiv(plan.phase[0].rows, plan.rows_per_tile);
  }
  if (col_tiles > 0) {
    plan.cols_per_tile = CeilDiv(shape.k_filters, col_tiles);
    plan.col_tile = CeilDiv(shape.k_filters, plan.cols_per_tile);
  }
  work.tiles = shape.batch * plan.row_tile * plan.col_tile;
  work.split = SplitLastRound(plan, work.tiles, threads);
  return work;
}

}  // namespace

void Conv2DTapGemm(const IntraOpDevice& device, float* output, const float* input,
                   const float* kernel, const Conv2DShape& shape, int64_t row_tiles,
                   int64_t col_tiles) {
  if (shape.batch <= 0 || shape.out_cols <= 0 || shape.k_filters <= 0) return;
  const TapGemmWork work =
      PlanWork(shape, std::max<int64_t>(device.thread_count, 1), row_tiles, col_tiles);
  TapGemmTile tile{&work.plan, &shape, output, input, kernel, work.split};
  ParallelFor(device, work.items(), TileFn(tile));
}

int64_t TapGemmWorkItems(const Conv2DShape& shape, int64_t threads, int64_t row_tiles,
                         int64_t col_tiles) {
  if (shape.batch <= 0 || shape.out_cols <= 0 || shape.k_filters <= 0) return 0;
  return PlanWork(shape, std::max<int64_t>(threads, 1), row_tiles, col_tiles).items();
}

}  // namespace conv_internal

namespace {

conv_internal::Conv2DShape MakeShape(int64_t batch, int64_t in_rows, int64_t in_cols,
                                     int64_t in_channels, int64_t k_rows, int64_t k_cols,
                                     int64_t k_channels, int64_t k_filters, int64_t out_rows,
                                     int64_t out_cols, int64_t stride_rows, int64_t stride_cols,
                                     int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                                     int64_t pad_right, int64_t in_dilation_rows,
                                     int64_t in_dilation_cols, int64_t k_dilation_rows,
                                     int64_t k_dilation_cols, int64_t groups) {
  return {batch,       in_rows,     in_cols,          in_channels,      k_rows,
          k_cols,      k_channels,  k_filters,        out_rows,         out_cols,
          stride_rows, stride_cols, pad_top,          pad_bottom,       pad_left,
          pad_right,   in_dilation_rows, in_dilation_cols, k_dilation_rows, k_dilation_cols,
          groups};
}

}  // namespace

void runtime_conv2d(const GraphRunOptions* run_options, float* output, const float* input,
                    const float* kernel, int64_t batch, int64_t in_rows, int64_t in_cols,
                    int64_t in_channels, int64_t k_rows, int64_t k_cols, int64_t k_channels,
                    int64_t k_filters, int64_t out_rows, int64_t out_cols, int64_t stride_rows,
                    int64_t stride_cols, int64_t pad_top, int64_t pad_bottom, int64_t pad_left,
                    int64_t pad_right, int64_t in_dilation_rows, int64_t in_dilation_cols,
                    int64_t k_dilation_rows, int64_t k_dilation_cols, int64_t groups) {
  const IntraOpDevice& device =
      RequireDevice(run_options, conv_internal::kSourcePath, conv_internal::kCheckLine);
  PrepareThreadForProducts();  // the calling thread's tiles then allocate nothing
  const conv_internal::Conv2DShape shape =
      MakeShape(batch, in_rows, in_cols, in_channels, k_rows, k_cols, k_channels, k_filters,
                out_rows, out_cols, stride_rows, stride_cols, pad_top, pad_bottom, pad_left,
                pad_right, in_dilation_rows, in_dilation_cols, k_dilation_rows, k_dilation_cols,
                groups);
  if (conv_internal::TapGemmApplies(shape)) {
    conv_internal::Conv2DTapGemm(device, output, input, kernel, shape);
  } else {
    conv_internal::Conv2DPlain(device, output, input, kernel, shape);
  }
}

void runtime_conv2d_reference(const GraphRunOptions* run_options, float* output,
                              const float* input, const float* kernel, int64_t batch,
                              int64_t in_rows, int64_t in_cols, int64_t in_channels,
                              int64_t k_rows, int64_t k_cols, int64_t k_channels,
                              int64_t k_filters, int64_t out_rows, int64_t out_cols,
                              int64_t stride_rows, int64_t stride_cols, int64_t pad_top,
                              int64_t pad_bottom, int64_t pad_left, int64_t pad_right,
                              int64_t in_dilation_rows, int64_t in_dilation_cols,
                              int64_t k_dilation_rows, int64_t k_dilation_cols, int64_t groups) {
  const IntraOpDevice& device =
      RequireDevice(run_options, conv_internal::kSourcePath, conv_internal::kCheckLine);
  conv_internal::Conv2DPlain(
      device, output, input, kernel,
      MakeShape(batch, in_rows, in_cols, in_channels, k_rows, k_cols, k_channels, k_filters,
                out_rows, out_cols, stride_rows, stride_cols, pad_top, pad_bottom, pad_left,
                pad_right, in_dilation_rows, in_dilation_cols, k_dilation_rows, k_dilation_cols,
                groups));
}

}  // namespace orlune
