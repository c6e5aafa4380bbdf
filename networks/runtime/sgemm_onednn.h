// Single-precision GEMM on the calling thread alone, through oneDNN's kernels (chosen at run
// time by the processor's instruction set). Row-major:
//   C[M][N] (row stride ldc) = op(A)[M][K] · op(B)[K][N] + beta · C.
// oneDNN here runs on OpenMP; the call holds this thread's OpenMP team size at one for its
// duration, so no OpenMP worker is ever started, and restores the caller's setting afterwards.
// Untransposed products that stream a large right operand once (the networks' weight matrices
// against a few dozen frames) may take DirectSgemmRowMajor (sgemm_direct.h) instead, which
// reads it in place and allocates nothing.
#pragma once

#include <cstdint>

namespace orlune {

void SgemmRowMajor(bool transpose_a, bool transpose_b, int64_t M, int64_t N, int64_t K,
                   const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
                   int64_t ldc);

}  // namespace orlune
