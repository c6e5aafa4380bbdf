// Reference of the two convolutional networks, written from their definitions: front end (frame
// stacking and product, mirror pad, input and down convolutions, band initialisation), the nine
// layers of the four-band message-passing core, the back end (two up-convolutions, mirror pad,
// output convolution) and the scaled-logistic output stage. Every value is a double; the weights
// are read from their stored places in the weight data through this file's own tables.
#pragma once

#include <string>
#include <vector>

namespace orlune::reference {

inline constexpr int kCnn1Frames = 1000, kCnn1Features = 1030, kCnn1Outputs = 6;
inline constexpr int kCnn2Frames = 800, kCnn2Features = 1036, kCnn2Outputs = 71;

// Deliberate faults. A test runs each on the reference and checks that its tolerance would catch
// a network that made it.
enum class CnnMutation {
  kNone,
  kSwapFirstConvKernels,      // layer 5: bands 1 and 2 exchange their first-convolution kernels
  kMergeBiasOnce,             // the merge bias counted once instead of once per message
  kNoMergeBias,               // the merge bias left out
  kNoReinjectionAfterLayer2,  // z_k added after layer 1 only
  kInputMirrorReflects,       // input padding reflects about the edge frame (off by one frame)
  kOutputMirrorReflects,      // the same in the back end's padding
  kBand0HearsBand2,           // band 0's message from band 1 is computed from band 2's H
  kNoReluInMerge,             // layers 3 to 9 do not rectify the merged state
  kNoReluFirstConv,           // the first-convolution normalisation does not rectify
  kNoChannel0Residual,        // first network: x[f][0] not added to output channel 0
  kNoFirstConvBias,        // second network: b′ left out of the first-convolution normalisation
  kNoLogisticOffset,       // second network: σ scaled without the −0.01
  kStackedColumnsShifted,  // the linear path reads its 1,024 columns one column too early
  kSwapBandsInR,           // bands 1 and 2 exchange their places in the core's result R
};
const char* CnnMutationName(CnnMutation m);

// Values inside one run, for stage tests. Band values are laid side by side, [T][4C], band k in
// channels k·C to k·C + C − 1.
struct CnnIntermediates {
  std::vector<double> s;       // the linear path's product S, without its bias, [T][4C]
  std::vector<double> bands0;  // the initial band states G_k^(0), [T][4C]
  std::vector<double> r;       // the core's result R, [T][4C]
  std::vector<double> yo;      // the output convolution's result before the output stage, [4T][M]
};

struct ReferenceOptions {
  CnnMutation mutation = CnnMutation::kNone;
  // When set, receives the run's intermediate values.
  CnnIntermediates* intermediates = nullptr;
  // When set, S and the initial band states are taken from here instead of being computed from the
  // input (which the output stage still reads): saves the front end when only later stages vary.
  const CnnIntermediates* front_end = nullptr;
};

// input: [1000][1030] floats. Returns [1000][6] values.
std::vector<double> ReferenceCNN1(const float* input, const ReferenceOptions& options = {});
// input: [800][1036] floats. Returns [800][71] values.
std::vector<double> ReferenceCNN2(const float* input, const ReferenceOptions& options = {});

// Width of each output channel's range (|A_c|), the scale against which outputs are compared.
std::vector<double> Cnn1OutputSpans();
std::vector<double> Cnn2OutputSpans();

// Checks this reference's own weight-map tables: every core kernel buffer 7 to 132 used once,
// the neighbourhoods, the z slices of layers 1 and 2, distinct aligned offsets. Empty when sound.
std::string CheckCoreWeightMaps();

}  // namespace orlune::reference
