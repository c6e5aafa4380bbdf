// The in-place product kernel for processors with AVX2 and FMA (16 ymm registers): a block of
// 5 rows × 16 columns of C stays in registers while the sum runs over a packed panel of B.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "networks/runtime/sgemm_kernels.h"

namespace orlune {

namespace {

// Register block: 5 rows × 2 vectors of 8 columns, ten accumulators, enough to cover the FMA
// latency on two pipes, plus two loads of B and one broadcast of A: 13 of the 16 registers.
// 5 divides the frame counts the networks use (50, 200, 250) and matches the product entry's
// frame step. One core of a 15-core AMD EPYC (Zen 3, AVX2+FMA; oneDNN's sgemm peak 93 GFLOP/s),
// packed panels as below, GFLOP/s on the FFNN 50×2048×2048 product with cold weights / CNN2's
// 200×1024×4096 stacking product / a 134×1024×1024 down-convolution tile / 200×256×256:
// 5×16 60/77/83/93, 6×16 60/77/82/92, 4×24 45/73/79/87 (4×24 wastes rows at 50 frames).
constexpr int kRows = 5;
constexpr int kVectors = 2;
constexpr int64_t kColumns = 8 * kVectors;

// Each panel of B (kDepth rows × kPanelColumns, 16 KB) is packed contiguously on the stack,
// before the row groups pass over it or during the first group's pass (below). Unpacked, a
// panel's rows lie a whole row of B apart and fall into the same few sets of the first-level
// cache (the weights' rows are 4 or 8 KB apart): the four shapes above ran at 38/45/43/74
// GFLOP/s. Depth 256 against 128, same run: CNN1's input convolution at 1 thread 0.94-0.95 of
// peak against 0.89-0.92, the whole CNN1 run 0.91 against 0.88, CNN2's Conv3Same 200x256 at 15
// threads 106 us against 129-138; the FFNN products were level. Depth 64 lost 3-6%. Panels of
// 32 or 64 columns ran 1-10% faster on the 1000-row input convolution at depth 128 but would
// take 32-64 KB of the caller's stack, and 32 columns at depth 128 lost to 16 at depth 256:
// 86-94 ms against 84-85 in three of four rounds in turn. Depth 512 (32 KB) left that
// convolution level and made FFNN layer 4 with cold weights 0.83-0.84 of peak against 0.86-0.88.
constexpr int64_t kDepth = 256;
constexpr int64_t kPanelColumns = kColumns;

// Rows of A that pass over one panel before the next panel is packed: their slice of A
// (200 × 256 floats, 200 KB) stays in the second-level cache. Measured at depth 128, one
// thread, the 1000-row input convolution tile (1000 × 512 × 1030) / a 400-row down-convolution:
// all rows at once 74/80 GFLOP/s, 100 rows 83/77, 150 84/82, 200 85/82, 250 82/78. At depth
// 256, 100 to 400 rows kept both input convolutions within 0.90-0.96 of peak, none ahead.
constexpr int64_t kChunkRows = 200;

// The first row group of a chunk packs each panel as its block reads B, so the pack costs no
// pass of its own. An earlier rule packed in a pass of its own beyond 12 groups, as the first
// group's reads of B's scattered rows seemed to slow it (sequential runs, one core: CNN1 0.90 of
// peak packing every panel this way against 0.91). Runs alternating the two rules in one process
// on a 15-core AMD EPYC Zen 3 (AVX2 + FMA), which keeps the host's swings out of the ratio:
// RunCNN2 0.986-0.990 of the time at one thread and 0.974-0.997 at 15 (5 of 5 faster at each),
// RunCNN1 0.990-1.000 at one thread and 0.987-1.017 at 15; CNN2's Conv3Same at 15 threads (tiles
// of 14 groups) 0.967-0.972 with cold kernels. RunFFNN's products, with at most 10 groups, packed
// this way already.

// The packing block fetches B's row this many rows ahead of the one it reads. Its loads wait in
// the reorder window with the sums, which holds about a dozen rows: with every core streaming
// weights, too few of them are in flight. RunFFNN at 15 threads against packing in a separate
// pass, pairs in turn: 1.03-1.05 of its time with no fetch, 0.96-0.97 fetching 16 rows ahead,
// and 32 rows 0.98 of 16 (0.99 at 1 thread).
constexpr int64_t kPackAhead = 32;

// Each block fetches its share of the next panel's rows spread over its sum, one every 2^s rows
// with s at most this, not all in its first rows. Issued together, they held the first-level
// cache's miss buffers while every core streamed weights. Same machine, pairs in turn against
// all at the start: RunFFNN at 15 threads 0.97 / 0.92 / 0.94 of the time with s up to 2 / 3 / 4,
// RunCNN1 at 15 threads 1.00 / 0.98 / 1.00; with 3, RunFFNN at 1 thread 1.005, RunCNN1 0.99 and
// 0.98 at 1 and 15 threads, RunCNN2 1.00 and 0.98. The first attempt, a count checked every row,
// cost 2-4% at 1 thread in the loop's instructions.
constexpr int kMaxFetchShift = 3;

// Columns of B walked together over each slice of its rows. With the next panel prefetched
// during the current one, 256, 512 and 2048 ran within 2% of each other.
constexpr int64_t kBand = 512;

// Where a product sums over more than one depth slice and its rows × a band's columns fit in
// this many floats (64 KB), as the tiles of the convolutions and products at several threads
// do, the blocks sum into a staging area of the calling thread, rows one band apart, and C is
// written once at the end. Each block reads back and rewrites its part of C once per depth slice;
// in C its rows lie a whole output row apart (2-8 KB in the networks), so a tile's C likely falls
// into a few of the caches' sets, where the slices of A and the panels of B evict it between
// passes (perf has no cache counters on the machine below to show it). The sums are the same,
// in the same order, so the results are bit for bit as before. On a 15-core AMD EPYC Zen 3
// (AVX2 + FMA, no AVX-512) at 15 threads, the median call against C written in place, pairs in
// turn over several sweeps: CNN1's input convolution 0.82-0.90, its down-convolutions
// 0.85-0.94, CNN2's input convolution 0.84-0.88, its Conv3Same 0.93-1.00 (level in the sweep
// with every operand placed as in the runs); fresh builds in turn against C in place,
// RunCNN1 0.87 of the time at 15 threads (12 pairs, all faster), RunCNN2 0.94 (11 of 12 faster),
// RunFFNN 0.98, and level at one thread, where the large tiles do not fit and write in place.
// It also takes away the cost of an output that starts off a cache line, as both networks'
// input convolutions' do: CNN1's took 1.09-1.18 of the time with its output 16, 32 or 48 bytes
// off a line written in place, and 1.02 staged. 8192 floats left that convolution's tiles
// (143 × 64) in place and most of the gain with them; 24576 and 32768 were within the noise.
constexpr int64_t kStageFloats = 16384;

// A product with more rows than this whose bands' C would not fit the staging area, as the
// convolutions' products on one thread, is worked through in pieces that fit: at most this many
// rows (a piece then has at least 128 columns) and as many columns as fit, every row piece of a
// column slice before the next slice, so that each slice of the weights comes from memory once. The
// sums run in the same order, so the results are bit for bit as before. On a 15-core AMD EPYC Zen 3
// (AVX2 + FMA, no AVX-512), one thread, the 1000 × 512 × 7210 product of CNN1's input convolution
// with cold weights took 0.94-0.97 of the time (pieces of 125 × 128; a row piece's column slices
// before the next row piece 0.95-0.96), and 0.97 with warm weights. Runs alternating the two in
// one process: RunCNN1 at one thread 0.94-0.98 of the time (8 of 8 faster, with either arm first),
// its input convolution in separate processes in turn 0.93 / 0.96, RunCNN2 0.98-1.03; at 4 threads
// (tiles of 199-400 rows × 128 columns) RunCNN1 0.94 / 0.95 and RunCNN2 0.97 / 0.98 with either arm
// first, at 8 RunCNN1 level and RunCNN2 0.98 / 0.99, and at 15, where the tiles fit the staging
// area, both level (0.99-1.01). With fewer rows a band's C stays in the second-level cache in
// place: cut into 50 × 320 pieces, the feed-forward products at one thread (50 rows) ran level
// (1.00-1.007), and with the 15-thread tiles of its input convolution (143 × 64) cut into rows of
// 75, RunCNN1 at 15 threads took 1.02 of the time.
constexpr int64_t kMaxPieceRows = kStageFloats / 128 / kRows * kRows;

struct alignas(64) Stage {
  float c[kStageFloats];
};

// This thread's staging area, allocated on the first call and kept until the thread ends; null
// if that allocation failed.
float* ThreadStage() {
  thread_local std::unique_ptr<Stage> stage;
  thread_local bool failed = false;
  if (!stage && !failed) {
    stage.reset(new (std::nothrow) Stage);
    failed = stage == nullptr;
  }
  return stage ? stage->c : nullptr;
}

// Lane masks for a last vector of `tail` columns: eight set lanes, then eight clear ones.
alignas(64) constexpr int32_t kLaneMasks[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                0,  0,  0,  0,  0,  0,  0,  0};

// One block: C[kR][cols] (+)= A[kR][K] · B[K][cols], where cols = 8·(kV - 1) + tail and the last
// vector is masked when kTail. While it runs, the first `prefetch_rows` rows at `prefetch`
// (`prefetch_stride` floats apart, backwards where it is negative) are fetched towards the cache
// for the panel that follows; with `split_rows`, where those rows do not start on a cache line,
// the line holding each row's last float too.
// With kPack, B's rows are read where they lie, `ldb` apart, and stored to `pack` as a panel,
// each row fetched kPackAhead rows before it is read.
template <int kR, int kV, bool kTail, bool kPack>
__attribute__((target("avx2,fma"))) void Block(int64_t K, const float* A, int64_t lda,
                                               const float* B, int64_t ldb, float* pack,
                                               bool accumulate, float* C, int64_t ldc, int tail,
                                               const float* prefetch, int64_t prefetch_stride,
                                               int64_t prefetch_rows, bool split_rows) {
  const __m256i mask =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + 8 - (kTail ? tail : 8)));
  __m256 acc[kR][kV];
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) acc[r][v] = _mm256_setzero_ps();
  }
  // One of the next panel's rows every 2^shift rows of the sum, the widest spacing that fits.
  int shift = 0;
  while (shift < kMaxFetchShift && (prefetch_rows << (shift + 1)) <= K) ++shift;
  const int64_t fetch_span = prefetch_rows << shift, fetch_mask = (int64_t{1} << shift) - 1;
  for (int64_t l = 0; l < K; ++l) {
    const float* b = B + l * ldb;
    if (l < fetch_span && (l & fetch_mask) == 0) {
      const float* row = prefetch + (l >> shift) * prefetch_stride;
      _mm_prefetch(reinterpret_cast<const char*>(row), _MM_HINT_T0);
      if (split_rows) _mm_prefetch(reinterpret_cast<const char*>(row + 8 * kV - 1), _MM_HINT_T0);
    }
    if constexpr (kPack) {
      if (l + kPackAhead < K) {
        const float* ahead = b + kPackAhead * ldb;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * kV - 1), _MM_HINT_T0);
      }
    }
    __m256 w[kV];
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) {
      if constexpr (kPack) {
        w[v] = kTail && v + 1 == kV ? _mm256_maskload_ps(b + 8 * v, mask)
                                    : _mm256_loadu_ps(b + 8 * v);
        _mm256_store_ps(pack + l * kColumns + 8 * v, w[v]);
      } else {
        w[v] = _mm256_load_ps(b + 8 * v);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kR; ++r) {
      const __m256 x = _mm256_broadcast_ss(A + r * lda + l);
#pragma GCC unroll 8
      for (int v = 0; v < kV; ++v) acc[r][v] = _mm256_fmadd_ps(x, w[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kR; ++r) {
    float* c = C + r * ldc;
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) {
      __m256 value = acc[r][v];
      if (kTail && v + 1 == kV) {
        if (accumulate) value = _mm256_add_ps(value, _mm256_maskload_ps(c + 8 * v, mask));
        _mm256_maskstore_ps(c + 8 * v, mask, value);
      } else {
        if (accumulate) value = _mm256_add_ps(value, _mm256_loadu_ps(c + 8 * v));
        _mm256_storeu_ps(c + 8 * v, value);
      }
    }
  }
}

using BlockFn = void (*)(int64_t, const float*, int64_t, const float*, int64_t, float*, bool,
                         float*, int64_t, int, const float*, int64_t, int64_t, bool);

// Blocks by [packs][tail][rows - 1][vectors - 1].
template <int kR, bool kTail, bool kPack>
constexpr BlockFn kBlocksOf[kVectors] = {Block<kR, 1, kTail, kPack>, Block<kR, 2, kTail, kPack>};
template <bool kTail, bool kPack>
constexpr const BlockFn* kBlockRows[kRows] = {
    kBlocksOf<1, kTail, kPack>, kBlocksOf<2, kTail, kPack>, kBlocksOf<3, kTail, kPack>,
    kBlocksOf<4, kTail, kPack>, kBlocksOf<5, kTail, kPack>};
constexpr const BlockFn* const* kBlocks[2][2] = {
    {kBlockRows<false, false>, kBlockRows<true, false>},
    {kBlockRows<false, true>, kBlockRows<true, true>}};

// Copies a staged row of n floats to C, the cache lines it covers whole with streaming stores,
// which send them towards memory without taking them into this core's cache, and a partial
// line at either end with ordinary stores. The pass that reads a pool's products on the calling
// thread then finds them in memory rather than in the other cores' caches. On a 15-core AMD EPYC
// Zen 3 (AVX2 + FMA, no AVX-512), runs alternating the two in one process, the products' tiles
// streamed against written in place: RunFFNN at 15 threads 0.981-0.988 of the time (4 of 4
// faster; each bias-and-rectify pass took 28.5 us against 31.5), RunCNN1 and RunCNN2 at 15
// threads level (0.99-1.01), as they were with the convolutions' tiles streamed too.
__attribute__((target("avx2,fma"))) void WriteRowPastCache(float* row, const float* staged,
                                                           int64_t n) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(row);
  const int64_t to_line = static_cast<int64_t>(((64 - (address & 63)) & 63) / sizeof(float));
  const int64_t head = std::min(n, to_line);
  std::memcpy(row, staged, sizeof(float) * head);
  int64_t j = head;
  for (; j + kColumns <= n; j += kColumns) {
    _mm256_stream_ps(row + j, _mm256_loadu_ps(staged + j));
    _mm256_stream_ps(row + j + 8, _mm256_loadu_ps(staged + j + 8));
  }
  std::memcpy(row + j, staged + j, sizeof(float) * (n - j));
}

}  // namespace

void PrepareThreadForProducts() {
  if (SgemmKernelRuns(SgemmKernel::kAvx2Fma)) ThreadStage();
}

__attribute__((target("avx2,fma"))) void DirectSgemmAvx2(int64_t M, int64_t N, int64_t K,
                                                         const float* A, int64_t lda,
                                                         const float* B, int64_t ldb,
                                                         bool accumulate, float* C, int64_t ldc,
                                                         bool c_read_elsewhere) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    if (!accumulate) {
      for (int64_t i = 0; i < M; ++i) std::fill(C + i * ldc, C + i * ldc + N, 0.0f);
    }
    return;
  }
  const int64_t widest_band = std::min((N + kColumns - 1) / kColumns * kColumns, kBand);
  if (K > kDepth && M > kMaxPieceRows && M * widest_band > kStageFloats &&
      ThreadStage() != nullptr) {
    const int64_t row_pieces = (M + kMaxPieceRows - 1) / kMaxPieceRows;
    const int64_t piece_rows = ((M + row_pieces - 1) / row_pieces + kRows - 1) / kRows * kRows;
    const int64_t piece_cols = std::min(kBand, kStageFloats / piece_rows / kColumns * kColumns);
    for (int64_t n0 = 0; n0 < N; n0 += piece_cols) {
      for (int64_t m0 = 0; m0 < M; m0 += piece_rows) {
        DirectSgemmAvx2(std::min(piece_rows, M - m0), std::min(piece_cols, N - n0), K,
                        A + m0 * lda, lda, B + n0, ldb, accumulate, C + m0 * ldc + n0, ldc,
                        c_read_elsewhere);
      }
    }
    return;
  }
  alignas(32) float panel[kDepth * kPanelColumns];
  // Whether a block's 16 floats of a row of B can span two cache lines: its columns start at
  // multiples of 16 floats, 64 bytes, so only when B or its row stride is off a line. The first
  // network's weights all lie 32 bytes off one; fetching only each row's first line there
  // fetched the half that the panel before had read and left the other half to the pack. On
  // the machine above, pairs in turn against the first line alone: RunCNN1 0.97 of the
  // time at 1 thread (8 pairs) and 0.93 at 15 (10 pairs, 9 faster), its input convolution's
  // product 1.01-1.045 times the GFLOP/s (6 of 6); aligned rows fetch one line as before.
  const bool split_rows =
      ((reinterpret_cast<uintptr_t>(B) | static_cast<uintptr_t>(ldb) * 4) & 63) != 0;
  for (int64_t band = 0; band < N; band += kBand) {
    const int64_t band_end = std::min(N, band + kBand);
    const int64_t band_cols = band_end - band;
    // The band's C: staged (rows a whole number of vectors apart) or in place.
    const int64_t stage_ld = (band_cols + kColumns - 1) / kColumns * kColumns;
    float* const stage = K > kDepth && M * stage_ld <= kStageFloats ? ThreadStage() : nullptr;
    float* const band_c = stage != nullptr ? stage : C + band;
    const int64_t band_ldc = stage != nullptr ? stage_ld : ldc;
    if (stage != nullptr && accumulate) {
      for (int64_t i = 0; i < M; ++i) {
        std::memcpy(stage + i * stage_ld, C + i * ldc + band, sizeof(float) * band_cols);
      }
    }
    for (int64_t l0 = 0; l0 < K; l0 += kDepth) {
      const int64_t depth = std::min(kDepth, K - l0);
      for (int64_t m0 = 0; m0 < M; m0 += kChunkRows) {
      const int64_t m_end = std::min(M, m0 + kChunkRows);
      for (int64_t p0 = band; p0 < band_end; p0 += kPanelColumns) {
        const int64_t panel_cols = std::min(kPanelColumns, band_end - p0);
        const int64_t blocks = (panel_cols + kColumns - 1) / kColumns;
        // The passes over this panel fetch the next one's rows (the next panel in the order
        // of the loops) towards the cache, each pass a share of them, last row first, the last
        // group the first rows. Rows of B a whole row apart fall into a few sets of the
        // second-level cache (the feed-forward weights' rows, 8 KB apart, into 8 sets: 64 of a
        // panel's 256 rows), so of the rows fetched during a panel only the last fetched are
        // still there when the next one is packed; in this order, those are the rows its pack
        // reads first, while its own fetch ahead reaches the rest. On the machine above, the
        // two orders alternating in one process: one core, cold weights, 50 x 2048 x 2048 0.96
        // of the time, 50 x 1024 x 2048 0.97, the 15-thread tile 50 x 48 x 2048 1.00; RunFFNN
        // 0.974-0.994 at one thread and 0.984-0.986 at 15 (3 of 3 faster at each), RunCNN1 and
        // RunCNN2 level (0.99-1.01) at 1 and 15 threads.
        const float* ahead = nullptr;
        int64_t ahead_rows = 0, ahead_cols = 0;
        if (p0 + kPanelColumns < band_end) {
          ahead = B + l0 * ldb + p0 + kPanelColumns;
          ahead_rows = depth;
          ahead_cols = std::min(kPanelColumns, band_end - (p0 + kPanelColumns));
        } else if (l0 + depth < K) {
          ahead = B + (l0 + depth) * ldb + band;
          ahead_rows = std::min(kDepth, K - (l0 + depth));
          ahead_cols = std::min(kPanelColumns, band_end - band);
        } else if (band_end < N) {
          ahead = B + band_end;
          ahead_rows = std::min(kDepth, K);
          ahead_cols = std::min(kPanelColumns, N - band_end);
        }
        // B[l0 .. l0 + depth)[p0 .. p0 + panel_cols) is packed block by block, each block's
        // rows 16 floats apart and a partial last vector zero-padded, so that the row groups
        // read it from the first-level cache: by the first row group, as it reads it.
        const int64_t groups = (m_end - m0 + kRows - 1) / kRows;
        for (int64_t g = 0; g < groups; ++g) {
          const int64_t i0 = m0 + g * kRows;
          const int rows = static_cast<int>(std::min<int64_t>(kRows, m_end - i0));
          const int64_t share = groups - 1 - g;
          const int64_t lo = ahead_rows * share / groups, hi = ahead_rows * (share + 1) / groups;
          for (int64_t b = 0; b < blocks; ++b) {
            const int64_t cols = std::min(kColumns, panel_cols - b * kColumns);
            const int vectors = static_cast<int>((cols + 7) / 8);
            const int tail = static_cast<int>(cols - 8 * (vectors - 1));
            const bool fetch = ahead != nullptr && b * kColumns < ahead_cols && hi > lo;
            const bool packs = g == 0;
            const BlockFn block = kBlocks[packs][tail != 8][rows - 1][vectors - 1];
            float* packed = panel + b * depth * kColumns;
            block(depth, A + i0 * lda + l0, lda,
                  packs ? B + l0 * ldb + p0 + b * kColumns : packed, packs ? ldb : kColumns,
                  packed, accumulate || l0 > 0,
                  band_c + i0 * band_ldc + (p0 - band) + b * kColumns, band_ldc, tail,
                  fetch ? ahead + (hi - 1) * ldb + b * kColumns : nullptr, -ldb,
                  fetch ? hi - lo : 0,
                  split_rows);
          }
        }
      }
      }
    }
    if (stage != nullptr) {
      for (int64_t i = 0; i < M; ++i) {
        float* const row = C + i * ldc + band;
        const float* const staged = stage + i * stage_ld;
        if (c_read_elsewhere) {
          WriteRowPastCache(row, staged, band_cols);
        } else {
          std::memcpy(row, staged, sizeof(float) * band_cols);
        }
      }
      // The streaming stores are ordered before whatever tells the reader that C is ready.
      if (c_read_elsewhere) _mm_sfence();
    }
  }
}

}  // namespace orlune
