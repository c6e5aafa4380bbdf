#include <atomic>

#include "networks/runtime/sgemm_kernels.h"

namespace orlune {

namespace {

constexpr SgemmKernelEntry kEntries[kSgemmKernelCount] = {
    {SgemmKernel::kAvx512, "avx512", DirectSgemmAvx512, true, true},
    {SgemmKernel::kAvx2Fma, "avx2-fma", DirectSgemmAvx2, true, true},
    {SgemmKernel::kOneDnn, "onednn", OneDnnSgemm, false, false},
};
static_assert(static_cast<int>(SgemmKernel::kAvx512) == 0 &&
                  static_cast<int>(SgemmKernel::kAvx2Fma) == 1 &&
                  static_cast<int>(SgemmKernel::kOneDnn) == 2,
              "kEntries is indexed by SgemmKernel");

const SgemmKernelEntry* Probed() {
  static const SgemmKernelEntry* const probed = [] {
    for (const SgemmKernelEntry& e : kEntries) {
      if (SgemmKernelRuns(e.kernel)) return &e;
    }
    return &kEntries[static_cast<int>(SgemmKernel::kOneDnn)];
  }();
  return probed;
}

std::atomic<const SgemmKernelEntry*> g_forced{nullptr};

}  // namespace

bool SgemmKernelRuns(SgemmKernel kernel) {
  switch (kernel) {
    case SgemmKernel::kAvx512:
      return __builtin_cpu_supports("avx512f");
    case SgemmKernel::kAvx2Fma:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case SgemmKernel::kOneDnn:
      return true;
  }
  return false;
}

const SgemmKernelEntry& SgemmKernelEntryFor(SgemmKernel kernel) {
  return kEntries[static_cast<int>(kernel)];
}

const SgemmKernelEntry& ActiveSgemmKernel() {
  const SgemmKernelEntry* forced = g_forced.load(std::memory_order_relaxed);
  return forced != nullptr ? *forced : *Probed();
}

bool ForceSgemmKernel(SgemmKernel kernel) {
  if (!SgemmKernelRuns(kernel)) return false;
  g_forced.store(&SgemmKernelEntryFor(kernel), std::memory_order_relaxed);
  return true;
}

void ResetSgemmKernel() { g_forced.store(nullptr, std::memory_order_relaxed); }

}  // namespace orlune
