// The single-precision GEMM kernels behind the runtime entries, one per instruction set, and the
// table that picks among them. The processor is probed once per process: AVX-512 where present,
// else AVX2 with FMA, else oneDNN alone. Row-major, no transposes:
//   C[M][N] (row stride ldc) = A[M][K] · B[K][N]   (+ C when `accumulate`).
// `c_read_elsewhere` says that another thread reads C next (the pass on the calling thread after
// a pool's tiles), not this one: the AVX2 kernel then writes a C it has staged with streaming
// stores. It changes no value; the other kernels ignore it.
// The in-place kernels read B where it lies, keep a block of C in registers, accept any
// alignment and run on the calling thread only. They allocate nothing, except that the AVX2
// kernel takes a 64 KB staging area for C once in each thread (PrepareThreadForProducts).
// oneDNN's sgemm (sgemm_onednn.h) serves the transposed products everywhere, and every product
// where neither kernel can run.
#pragma once

#include <cstdint>

namespace orlune {

enum class SgemmKernel { kAvx512, kAvx2Fma, kOneDnn };
constexpr int kSgemmKernelCount = 3;

using SgemmFn = void (*)(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                         const float* B, int64_t ldb, bool accumulate, float* C, int64_t ldc,
                         bool c_read_elsewhere);

struct SgemmKernelEntry {
  SgemmKernel kernel;
  const char* name;
  SgemmFn gemm;
  bool reads_b_in_place;  // false for oneDNN, which packs B into a buffer it allocates per call
  // Whether A's rows may overlap (lda < K), as a convolution's input frames do when the taps of
  // one output frame are read as one row. oneDNN refuses a leading dimension below K.
  bool takes_overlapping_rows;
};

// The kernels themselves. The first two may be called only where SgemmKernelRuns says so.
void DirectSgemmAvx512(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                       const float* B, int64_t ldb, bool accumulate, float* C, int64_t ldc,
                       bool c_read_elsewhere);
void DirectSgemmAvx2(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B,
                     int64_t ldb, bool accumulate, float* C, int64_t ldc, bool c_read_elsewhere);
void OneDnnSgemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B,
                 int64_t ldb, bool accumulate, float* C, int64_t ldc, bool c_read_elsewhere);

// Gives the calling thread the AVX2 kernel's staging area, where the processor runs that kernel,
// so that its later products allocate nothing. The engine's workers call it as they start and
// the runtime entries on their calling thread; a thread that never does gets its area on its
// first product that needs one. Without memory for it, the products write C in place.
void PrepareThreadForProducts();

// Whether this processor can run `kernel` (oneDNN runs everywhere).
bool SgemmKernelRuns(SgemmKernel kernel);

// The kernel every untransposed product of the runtime entries takes: the processor's best,
// probed once, unless a test or benchmark has forced another. Safe from any thread.
const SgemmKernelEntry& ActiveSgemmKernel();
const SgemmKernelEntry& SgemmKernelEntryFor(SgemmKernel kernel);

// For tests and benchmarks only (the library never calls it and reads no setting): makes every
// later product take `kernel`, which must run on this processor; returns false, changing
// nothing, if it cannot. Not to be called while a product is in progress.
bool ForceSgemmKernel(SgemmKernel kernel);
// Back to the probed kernel.
void ResetSgemmKernel();

}  // namespace orlune
