// The second convolutional network against its plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "networks/cnn2/cnn2_layout.h"
#include "networks/compiled_networks.h"
#include "networks/convolutional/back_end.h"
#include "networks/convolutional/band_core.h"
#include "networks/convolutional/front_end.h"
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

// A private copy of the second network's weight region, 64-byte aligned as the embedded one, whose
// floats a test may change; the stages run over it as the graph runs over the embedded region.
class Cnn2WeightCopy {
 public:
  Cnn2WeightCopy()
      : bytes_(static_cast<unsigned char*>(std::aligned_alloc(64, weights::kCnn2Bytes)),
               &std::free) {
    std::memcpy(bytes_.get(), weights::Cnn2Region(), weights::kCnn2Bytes);
  }
  float& FloatAt(int64_t byte_offset) {
    return *reinterpret_cast<float*>(bytes_.get() + byte_offset);
  }
  // The whole network over this copy: front end, core and back end, as the graph runs them. The
  // constants that the second network reads from the first network's region stay the embedded
  // ones.
  std::vector<float> Run(CNN2Network& network, std::vector<float>& input) const {
    const ConvNetworkDescription& d = cnn2_layout::kDescription;
    const ConvWeights w = ResolveConvWeights(d, CNN2BufferDescriptors(), bytes_.get(),
                                             weights::Cnn1Region());
    network.SetArgumentBuffer(0, input.data());
    RunFrontEnd(d, w, &network.run_options(), network.buffers());
    RunBandCore(d, w, &network.run_options(), network.buffers());
    RunBackEnd(d, w, &network.run_options(), network.buffers());
    const float* out = static_cast<const float*>(network.ResultBuffer(0));
    return std::vector<float>(out, out + kCnn2Frames * kCnn2Outputs);
  }

 private:
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes_;
};

// The output arrays b, A and D hold 72 floats for the 71 channels; entry 71 is never read. NaN
// there leaves the whole output as the embedded weights make it, bit for bit. NaN in entry 67 of
// each, the last channel computed from the arrays, turns that channel NaN and no other: the
// poisoned copy does reach the output stage.
TEST(Cnn2NetworkTest, EntryBeyondTheLastChannelOfTheOutputArraysIsNeverRead) {
  // Where the weight data stores D, A and b, written out here rather than read from the
  // network's description, which is what the test checks.
  const int64_t arrays[] = {179'379'488, 179'379'776, 179'380'064};
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  CNN2Network network;
  TestDevice device(8);
  device.AttachTo(network);
  std::vector<float> input = RandomBlock(static_cast<std::size_t>(kCnn2Frames) * kCnn2Features, 71);
  std::vector<float> embedded(static_cast<std::size_t>(kCnn2Frames) * kCnn2Outputs);
  ASSERT_TRUE(RunNetwork(network, input, embedded.size(), embedded));

  Cnn2WeightCopy copy;
  for (int64_t array : arrays) copy.FloatAt(array + 71 * 4) = kNaN;
  const std::vector<float> poisoned = copy.Run(network, input);
  EXPECT_EQ(0, std::memcmp(poisoned.data(), embedded.data(), embedded.size() * sizeof(float)))
      << "NaN in entry 71 of the output arrays changed the output";

  for (int64_t array : arrays) copy.FloatAt(array + 67 * 4) = kNaN;
  const std::vector<float> control = copy.Run(network, input);
  for (int f = 0; f < kCnn2Frames; ++f) {
    for (int c = 0; c < kCnn2Outputs; ++c) {
      const std::size_t i = static_cast<std::size_t>(f) * kCnn2Outputs + c;
      if (c == 67) {
        ASSERT_TRUE(std::isnan(control[i])) << "frame " << f;
      } else {
        ASSERT_EQ(0, std::memcmp(&control[i], &embedded[i], sizeof(float)))
            << "frame " << f << ", channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace orlune::reference
