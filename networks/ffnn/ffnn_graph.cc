// The feed-forward network: four dense layers with rectification, 838 → 2048 → 2048 → 2048 →
// 1024 units, each frame independent. Each layer is one runtime product into the scratch's
// product half, then one bias-and-rectify pass on this thread.
#include "networks/compiled_networks.h"
#include "networks/convolutional/affine_relu.h"
#include "networks/ffnn/ffnn_layout.h"
#include "networks/graph_run_options.h"
#include "networks/runtime/runtime_matmul.h"
#include "networks/weights/weight_data.h"

namespace orlune {

void FFNNGraph(void* /*result*/, const GraphRunOptions* run_options, const void** /*arguments*/,
               void** buffers, GraphStatus* /*status*/, int64_t* /*profile_counts*/) {
  using namespace ffnn_layout;
  const unsigned char* region = weights::FfnnRegion();
  const auto* x = static_cast<const float*>(buffers[ffnn_buffers::kInput]);
  auto* y = static_cast<float*>(buffers[ffnn_buffers::kOutput]);
  auto* scratch = static_cast<unsigned char*>(buffers[ffnn_buffers::kScratch]);
  auto* activations = reinterpret_cast<float*>(scratch + kActivationOffset);
  auto* products = reinterpret_cast<float*>(scratch + kProductOffset);

  // With several threads the next product's workers read the activations where the last one's
  // did, so they are written past the caches; on one thread they stay in this core's cache.
  const Stores stores = PassStoresFor(run_options);
  const float* input = x;
  for (const Layer& layer : kLayers) {
    runtime_matmul(run_options, products, weights::FloatsAt(region, layer.weight_offset), input,
                   layer.units, kFrames, layer.inputs, 0, 0);
    float* out = layer.last ? y : activations;
    const float* bias = weights::FloatsAt(region, layer.bias_offset);
    // The host reads the output block: it is not streamed.
    AffineReluB(products, layer.units, bias, out, layer.units, kFrames, layer.units,
                layer.last ? Stores::kCached : stores);
    input = activations;
  }
  *static_cast<void**>(buffers[ffnn_buffers::kResult]) = y;
}

}  // namespace orlune
