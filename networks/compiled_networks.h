// The three compiled networks: one class per network over the shared frame, each built from its
// process-wide descriptor. The class names carry the network, the module and the build stamp.
#pragma once

#include "networks/compiled_function.h"

namespace orlune {

// Descriptor builders: each returns a newly allocated record that is never freed. Called once per
// process through the class's one-time initialisation.
NetworkDescriptor* MakeFFNNDescriptor();
NetworkDescriptor* MakeCNN1Descriptor();
NetworkDescriptor* MakeCNN2Descriptor();

// The convolutional networks' static buffer tables, filled on first call.
const BufferDescriptor* CNN1BufferDescriptors();
const BufferDescriptor* CNN2BufferDescriptors();

// Graph bodies, reached through the descriptors' graph field.
void FFNNGraph(void* result, const GraphRunOptions* run_options, const void** arguments,
               void** buffers, GraphStatus* status, int64_t* profile_counts);
void CNN1Graph(void* result, const GraphRunOptions* run_options, const void** arguments,
               void** buffers, GraphStatus* status, int64_t* profile_counts);
void CNN2Graph(void* result, const GraphRunOptions* run_options, const void** arguments,
               void** buffers, GraphStatus* status, int64_t* profile_counts);

#define NV_DECLARE_COMPILED_NETWORK(ClassName)                           \
  class ClassName final : public XlaCompiledCpuFunction {                \
   public:                                                               \
    explicit ClassName(int32_t allocation_mode = 0)                      \
        : XlaCompiledCpuFunction(StaticDescriptor(), allocation_mode) {} \
    ~ClassName() override = default;                                     \
    /* Built once per process; a failed build is retried next time. */   \
    static const NetworkDescriptor& StaticDescriptor();                  \
  }

NV_DECLARE_COMPILED_NETWORK(QZ_FFNN_vk_Rb7Tq2Lm9HxWc4Ns20221226053303);
NV_DECLARE_COMPILED_NETWORK(QZ_CNN1_vk_Rb7Tq2Lm9HxWc4Ns20221226053303);
NV_DECLARE_COMPILED_NETWORK(QZ_CNN2_vk_Rb7Tq2Lm9HxWc4Ns20221226053303);

#undef NV_DECLARE_COMPILED_NETWORK

using FFNNNetwork = QZ_FFNN_vk_Rb7Tq2Lm9HxWc4Ns20221226053303;
using CNN1Network = QZ_CNN1_vk_Rb7Tq2Lm9HxWc4Ns20221226053303;
using CNN2Network = QZ_CNN2_vk_Rb7Tq2Lm9HxWc4Ns20221226053303;

// Buffer numbers the graphs and the engine rely on.
namespace ffnn_buffers {
inline constexpr int kW2 = 0, kW3 = 1, kW4 = 2, kW1 = 3, kOutput = 4, kInput = 5, kResult = 6,
                     kScratch = 7, kCount = 8;
}
namespace cnn1_buffers {
inline constexpr int kInput = 2, kOutput = 133, kOutputKernel = 134, kResult = 135, kScratch = 136,
                     kCount = 137;
}
namespace cnn2_buffers {
inline constexpr int kInput = 5, kOutputKernel = 133, kOutput = 134, kResult = 135, kScratch = 136,
                     kCount = 137;
}

}  // namespace orlune
