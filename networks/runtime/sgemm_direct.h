// A single-precision GEMM kernel of our own for products whose right operand is streamed once:
// a layer's weight matrix applied to a few dozen frames. oneDNN's sgemm packs the weights into a
// buffer it allocates on every call; this kernel reads B in place and keeps a 5×64 block of C in
// registers, so it allocates nothing and needs no workspace. Row-major, no transposes:
//   C[M][N] (row stride ldc) = A[M][K] · B[K][N]   (+ C when `accumulate`).
// Any alignment. Runs on the calling thread. Uses AVX-512F: call it only when
// DirectSgemmAvailable() is true; otherwise use SgemmRowMajor.
#pragma once

#include <cstdint>

namespace orlune {

bool DirectSgemmAvailable();

void DirectSgemmRowMajor(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda,
                         const float* B, int64_t ldb, bool accumulate, float* C, int64_t ldc);

}  // namespace orlune
