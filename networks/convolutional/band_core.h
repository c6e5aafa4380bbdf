// The band message-passing core of the convolutional networks: nine layers over four bands of
// C channels. In each layer every band k
//   - passes its state through a first convolution and normalisation: H_k = relu(norm(conv(G_k)));
//   - receives a message conv(H_j) from every band j of N(k) (itself and its direct neighbours);
//   - merges: G_k = relu((Σ messages + |N(k)|·b)·s + t + G_k), plus z_k = relu(S_k + c_k) after
//     layers 1 and 2.
// Layers are synchronous: all four first convolutions of a layer read the previous layer's
// states before any merge writes a new one. The last layer's merges write R = [G_0 G_1 G_2 G_3]
// ([T][4C]) at the description's result place.
#pragma once

#include <cstdint>

#include "networks/convolutional/conv_network_description.h"
#include "networks/convolutional/pass_stores.h"
#include "networks/graph_run_options.h"

namespace orlune {

// Runs layers 1 to last_layer (9 in a network run; fewer lets a test look at an earlier layer's
// states, which then land in R). 14 Conv3Same calls a layer, in band order: the four first
// convolutions, then band 0's messages, band 1's, band 2's and band 3's.
void RunBandCore(const ConvNetworkDescription& d, const ConvWeights& w,
                 const GraphRunOptions* run_options, void** buffers,
                 int last_layer = kCoreLayers);

// One band's merge over [steps][C] in one pass, each operation rounded in this order:
//   u = ((m_0 + m_1 [+ m_2]) + β)·s + t,  β = b + b for two messages, b·3.0 for three;
//   out = relu(u + previous) [+ relu(linear + linear_bias)].
// previous and out may be the same array; linear (row stride linear_stride) may be null for no
// re-injection. three4 holds four copies of 3.0. out has row stride out_stride, and is stored as
// `stores` asks (pass_stores.h): streamed only where out is not previous, and out and its stride
// allow.
void MergeBand(const float* const messages[], int message_count, const float* shift,
               const float* scale, const float* bias, const float* three4, const float* previous,
               const float* linear, int64_t linear_stride, const float* linear_bias, float* out,
               int64_t out_stride, int64_t steps, int64_t band_width,
               Stores stores = Stores::kCached);

}  // namespace orlune
