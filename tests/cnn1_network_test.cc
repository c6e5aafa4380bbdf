// The first convolutional network against its plain reference.
#include <gtest/gtest.h>

#include "networks/compiled_networks.h"
#include "networks/weights/weight_data.h"
#include "tests/reference/cnn_network_checks.h"

namespace orlune::reference {
namespace {

// Accepted |network − reference| as a fraction of each output channel's span |A_c| (306 for
// channel 2, about 1 for channels 1 and 4). Measured: under 5e-7, the network's single-precision
// roundings; the faults below move some output by 3e-2 of its span or more.
constexpr double kTolerance = 1e-4;

CnnUnderTest Cnn1() {
  return {"CNN1",         kCnn1Frames,       kCnn1Features, kCnn1Outputs, cnn1_buffers::kCount,
          &ReferenceCNN1, Cnn1OutputSpans(), kTolerance};
}

TEST(Cnn1NetworkTest, MatchesTheReference) {
  CNN1Network network;
  TestDevice device(8);
  device.AttachTo(network);
  ExpectNetworkMatchesReference(network, Cnn1());
}

TEST(Cnn1NetworkTest, ToleranceSeesEveryMutation) {
  ExpectMutationsVisible(Cnn1(),
                         {CnnMutation::kSwapFirstConvKernels, CnnMutation::kMergeBiasOnce,
                          CnnMutation::kNoMergeBias, CnnMutation::kNoReinjectionAfterLayer2,
                          CnnMutation::kInputMirrorReflects, CnnMutation::kOutputMirrorReflects,
                          CnnMutation::kBand0HearsBand2, CnnMutation::kNoReluInMerge,
                          CnnMutation::kNoReluFirstConv, CnnMutation::kStackedColumnsShifted,
                          CnnMutation::kSwapBandsInR, CnnMutation::kNoChannel0Residual},
                         weights::Cnn1Region(), weights::kCnn1Bytes);
}

}  // namespace
}  // namespace orlune::reference
