// Runs a test's products under each product kernel this processor can run, in turn:
//   for (SgemmKernel k : RunnableSgemmKernels()) { ScopedSgemmKernel force(k); ... }
#pragma once

#include <vector>

#include "networks/runtime/sgemm_kernels.h"

namespace orlune {

inline std::vector<SgemmKernel> RunnableSgemmKernels() {
  std::vector<SgemmKernel> kernels;
  for (SgemmKernel k : {SgemmKernel::kAvx512, SgemmKernel::kAvx2Fma, SgemmKernel::kOneDnn}) {
    if (SgemmKernelRuns(k)) kernels.push_back(k);
  }
  return kernels;
}

// Forces `kernel` for its lifetime, then goes back to the probed one.
class ScopedSgemmKernel {
 public:
  explicit ScopedSgemmKernel(SgemmKernel kernel) { ForceSgemmKernel(kernel); }
  ~ScopedSgemmKernel() { ResetSgemmKernel(); }
  ScopedSgemmKernel(const ScopedSgemmKernel&) = delete;
  ScopedSgemmKernel& operator=(const ScopedSgemmKernel&) = delete;
};

}  // namespace orlune
