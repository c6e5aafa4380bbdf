#include "networks/runtime/sgemm_onednn.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

#include "networks/runtime/runtime_check.h"
#include "networks/runtime/sgemm_kernels.h"

namespace orlune {

void SgemmRowMajor(bool transpose_a, bool transpose_b, int64_t M, int64_t N, int64_t K,
                   const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
                   int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0 && beta == 0.0f) {
    // oneDNN scales C by beta even with an empty sum, so NaN in C would survive a product that
    // is defined to overwrite it.
    for (int64_t i = 0; i < M; ++i) std::fill(C + i * ldc, C + i * ldc + N, 0.0f);
    return;
  }
  const int previous = omp_get_max_threads();
  if (previous != 1) omp_set_num_threads(1);
  const dnnl_status_t status = dnnl_sgemm(transpose_a ? 'T' : 'N', transpose_b ? 'T' : 'N', M, N,
                                          K, 1.0f, A, lda, B, ldb, beta, C, ldc);
  if (previous != 1) omp_set_num_threads(previous);
  if (status != dnnl_success) {
    RuntimeCheckFailed("networks/runtime/sgemm_onednn", __LINE__, "dnnl_sgemm == dnnl_success");
  }
}

void OneDnnSgemm(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B,
                 int64_t ldb, bool accumulate, float* C, int64_t ldc, bool /*c_read_elsewhere*/) {
  SgemmRowMajor(false, false, M, N, K, A, lda, B, ldb, accumulate ? 1.0f : 0.0f, C, ldc);
}

}  // namespace orlune
