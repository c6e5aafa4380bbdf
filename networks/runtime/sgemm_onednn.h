// Single-precision GEMM on the calling thread alone, through oneDNN's kernels (chosen at run
// time by the processor's instruction set). Row-major:
//   C[M][N] (row stride ldc) = op(A)[M][K] · op(B)[K][N] + beta · C.
// oneDNN here runs on OpenMP; the call holds this thread's OpenMP team size at one for its
// duration, so no OpenMP worker is ever started, and restores the caller's setting afterwards.
// Each call allocates a packing buffer (about 16 KB or more) and packs an operand: the runtime
// entries send it only the transposed products, and every product on a processor without AVX2.
// A failure inside oneDNN is reported as the runtime entries' checks are: one line on standard
// error, then abort.
#pragma once

#include <cstdint>

namespace orlune {

void SgemmRowMajor(bool transpose_a, bool transpose_b, int64_t M, int64_t N, int64_t K,
                   const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
                   int64_t ldc);

}  // namespace orlune
