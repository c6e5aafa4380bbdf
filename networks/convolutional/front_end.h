// The front end of the convolutional networks: from the input feature block to the linear
// path's output S and the four initial band states, at a quarter of the frame rate.
//   linear path:        FrameStacking of the last 1,024 features, then S = X · W_S (no bias)
//   convolutional path: MirrorPad3, Conv7Valid, AffineRelu(b, s, t), Conv3Down2, AffineRelu(b, s, t),
//                       Conv3Down2
//   band initialisation: G_k = relu(S_k + c_k) + relu((Y_3 + b_3)·s_3 + t_3), band k's channels
// Runs on the calling thread; the matrix product and the three convolutions go to the runtime
// entries with run_options. Writes only the places of the description (scratch, and the band
// states wherever they lie); reads only values written earlier in the same run.
#pragma once

#include <cstdint>

#include "networks/convolutional/conv_network_description.h"
#include "networks/graph_run_options.h"

namespace orlune {

void RunFrontEnd(const ConvNetworkDescription& d, const ConvWeights& w,
                 const GraphRunOptions* run_options, void** buffers);

// The band initialisation in one pass: for every row r and channel o of the [steps][4C] arrays
// y3 and s, state[o / C][r·C + o mod C] = relu(s + c) + relu(norm3(y3)), each term rectified
// before the sum. The states are [steps][C] each, stored as `stores` asks (pass_stores.h):
// streamed where every state and C allow.
void InitialiseBands(const float* y3, const float* s, const ChannelAffine& norm3,
                     const float* linear_bias, int64_t steps, int64_t band_width,
                     float* const state[kBands], Stores stores = Stores::kCached);

}  // namespace orlune
