// The first convolutional network: the shared front end, band core and back end run over the
// first network's description. 133 runtime calls: the product, then 3 + 126 + 3 convolutions.
#include "networks/cnn1/cnn1_layout.h"
#include "networks/compiled_networks.h"
#include "networks/convolutional/back_end.h"
#include "networks/convolutional/band_core.h"
#include "networks/convolutional/front_end.h"
#include "networks/weights/weight_data.h"

namespace orlune {

const ConvWeights& CNN1Weights() {
  static const ConvWeights resolved =
      ResolveConvWeights(cnn1_layout::kDescription, CNN1BufferDescriptors(),
                         weights::Cnn1Region(), weights::Cnn1Region());
  return resolved;
}

void CNN1Graph(void* /*result*/, const GraphRunOptions* run_options, const void** /*arguments*/,
               void** buffers, GraphStatus* /*status*/, int64_t* /*profile_counts*/) {
  const ConvNetworkDescription& d = cnn1_layout::kDescription;
  const ConvWeights& w = CNN1Weights();
  RunFrontEnd(d, w, run_options, buffers);
  RunBandCore(d, w, run_options, buffers);
  RunBackEnd(d, w, run_options, buffers);
}

}  // namespace orlune
