// For tests and benchmarks that run the products on each kernel in turn: the kernels this
// processor runs, and a scope that forces one of them.
#pragma once

#include <vector>

#include "networks/runtime/sgemm_kernels.h"

namespace orlune {

// Every kernel of the table that this processor runs, in the table's order (best first).
inline std::vector<SgemmKernel> RunnableSgemmKernels() {
  std::vector<SgemmKernel> kernels;
  for (int i = 0; i < kSgemmKernelCount; ++i) {
    const SgemmKernel kernel = static_cast<SgemmKernel>(i);
    if (SgemmKernelRuns(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

// Makes every product take `kernel` while it lives (if the processor runs it), then hands the
// choice back to the probe. Not to be made or ended while a product is in progress.
class ForcedSgemmKernel {
 public:
  explicit ForcedSgemmKernel(SgemmKernel kernel) : forced_(ForceSgemmKernel(kernel)) {}
  ~ForcedSgemmKernel() { ResetSgemmKernel(); }
  ForcedSgemmKernel(const ForcedSgemmKernel&) = delete;
  ForcedSgemmKernel& operator=(const ForcedSgemmKernel&) = delete;
  bool forced() const { return forced_; }

 private:
  bool forced_;
};

}  // namespace orlune
