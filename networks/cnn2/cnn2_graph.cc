// The second convolutional network: the shared front end, band core and back end run over the
// second network's description. 133 runtime calls: the product, then 3 + 126 + 3 convolutions.
#include "networks/cnn2/cnn2_layout.h"
#include "networks/compiled_networks.h"
#include "networks/convolutional/back_end.h"
#include "networks/convolutional/band_core.h"
#include "networks/convolutional/front_end.h"
#include "networks/weights/weight_data.h"

namespace orlune {

const ConvWeights& CNN2Weights() {
  static const ConvWeights resolved =
      ResolveConvWeights(cnn2_layout::kDescription, CNN2BufferDescriptors(),
                         weights::Cnn2Region(), weights::Cnn1Region());
  return resolved;
}

void CNN2Graph(void* /*result*/, const GraphRunOptions* run_options, const void** /*arguments*/,
               void** buffers, GraphStatus* /*status*/, int64_t* /*profile_counts*/) {
  const ConvNetworkDescription& d = cnn2_layout::kDescription;
  const ConvWeights& w = CNN2Weights();
  RunFrontEnd(d, w, run_options, buffers);
  RunBandCore(d, w, run_options, buffers);
  RunBackEnd(d, w, run_options, buffers);
}

}  // namespace orlune
