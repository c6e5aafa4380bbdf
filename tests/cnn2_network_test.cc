// The second convolutional network against its plain reference.
#include <gtest/gtest.h>

#include "networks/compiled_networks.h"
#include "networks/weights/weight_data.h"
#include "tests/reference/cnn_network_checks.h"

namespace orlune::reference {
namespace {

// Accepted |network − reference| as a fraction of each output channel's span |A_c|. Besides the
// single-precision roundings, the network's four-wide exponential (within 4e-6 of the
// one-at-a-time one) and its refined reciprocal estimate reach the output at a small fraction of
// this; the faults below move some output by 1e-2 of its span or more.
constexpr double kTolerance = 1e-4;

CnnUnderTest Cnn2() {
  return {"CNN2",         kCnn2Frames,       kCnn2Features, kCnn2Outputs, cnn2_buffers::kCount,
          &ReferenceCNN2, Cnn2OutputSpans(), kTolerance};
}

TEST(Cnn2NetworkTest, MatchesTheReference) {
  CNN2Network network;
  TestDevice device(8);
  device.AttachTo(network);
  ExpectNetworkMatchesReference(network, Cnn2());
}

TEST(Cnn2NetworkTest, ToleranceSeesEveryMutation) {
  ExpectMutationsVisible(
      Cnn2(),
      {CnnMutation::kSwapFirstConvKernels, CnnMutation::kMergeBiasOnce, CnnMutation::kNoMergeBias,
       CnnMutation::kNoReinjectionAfterLayer2, CnnMutation::kInputMirrorReflects,
       CnnMutation::kOutputMirrorReflects, CnnMutation::kBand0HearsBand2,
       CnnMutation::kNoReluInMerge, CnnMutation::kNoReluFirstConv,
       CnnMutation::kStackedColumnsShifted, CnnMutation::kSwapBandsInR,
       CnnMutation::kNoFirstConvBias, CnnMutation::kNoLogisticOffset},
      weights::Cnn2Region(), weights::kCnn2Bytes);
}

}  // namespace
}  // namespace orlune::reference
