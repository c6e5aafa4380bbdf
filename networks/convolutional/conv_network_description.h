// A convolutional network as data: its sizes, the places at which its three stages (front end,
// band core, back end) hand values over, and where each of its weights lies. The stages are
// written once and read everything from here; the two networks differ only in these records.
//
// Offsets of places are bytes within the named buffer of the network's buffer table; offsets of
// weights are bytes within the network's own weight region unless a field says otherwise.
#pragma once

#include <array>
#include <cstdint>

#include "networks/compiled_function.h"
#include "networks/convolutional/channel_affine.h"
#include "networks/convolutional/clamped_exp.h"

namespace orlune {

inline constexpr int kBands = 4;
inline constexpr int kCoreLayers = 9;
inline constexpr int kMaxBufferCount = 137;
inline constexpr int kMaxScalarOutputChannels = 6;
// A core weight-map entry that does not exist (a band outside N(k), c_k after layer 2).
inline constexpr int64_t kNone = -1;

// Band k receives messages from the bands of N(k): itself and its direct neighbours.
constexpr bool InNeighbourhood(int k, int j) {
  return j >= k - 1 && j <= k + 1 && j >= 0 && j < kBands;
}
constexpr int NeighbourhoodSize(int k) { return (k == 0 || k == kBands - 1) ? 2 : 3; }

// One row of a core weight map: the weights of one layer and band.
struct CoreWeightRow {
  int layer;                // 1 to 9
  int band;                 // 0 to 3
  int first_kernel;         // Constant buffer of the first-convolution kernel
  int64_t first_norm;       // folded block, or normalisation triple (t', s', b')
  int64_t merge;            // merge triple (t, s, b)
  int message_kernel[kBands];  // Constant buffer by source band j; kNone where j is not in N(k)
  int64_t linear_bias_slice;   // c_k for the re-injection term; kNone after layer 2
};

inline constexpr int kCoreRows = kCoreLayers * kBands;

// The checks a weight map must pass: every (layer, band) once, every core kernel 7 to 132 once,
// a message kernel exactly for the bands of N(k), c_k = c + 4·C·k in layers 1 and 2 only, and
// no first-convolution block or merge triple used twice.
constexpr bool CoreMapIsWellFormed(const CoreWeightRow (&map)[kCoreRows], int64_t band_width,
                                   int64_t linear_bias) {
  int kernel_uses[133] = {};
  for (int a = 0; a < kCoreRows; ++a) {
    const CoreWeightRow& r = map[a];
    if (r.layer < 1 || r.layer > kCoreLayers || r.band < 0 || r.band >= kBands) return false;
    if (r.first_kernel < 7 || r.first_kernel > 132) return false;
    ++kernel_uses[r.first_kernel];
    for (int j = 0; j < kBands; ++j) {
      const int m = r.message_kernel[j];
      if (InNeighbourhood(r.band, j) != (m != kNone)) return false;
      if (m == kNone) continue;
      if (m < 7 || m > 132) return false;
      ++kernel_uses[m];
    }
    const int64_t slice = linear_bias + 4 * band_width * r.band;
    if (r.linear_bias_slice != (r.layer <= 2 ? slice : kNone)) return false;
    for (int b = 0; b < a; ++b) {
      if (map[b].layer == r.layer && map[b].band == r.band) return false;
      if (map[b].first_norm == r.first_norm || map[b].merge == r.merge) return false;
    }
  }
  for (int i = 7; i <= 132; ++i) {
    if (kernel_uses[i] != 1) return false;
  }
  return true;
}

// How per-channel normalisation constants are stored.
enum class AffineStorage {
  kFoldedScaleShift,  // one block: chunk q of 8 floats holds s[4q..4q+3] then t[4q..4q+3]
  kShiftScaleBias,    // three consecutive arrays of C floats: t, then s, then b
  kShiftScale,        // two consecutive arrays: t, then s; no bias
};

// Per-channel constants of a normalisation stored separately (front end, first up-convolution).
struct AffineArrays {
  int64_t bias;   // kNone: no bias
  int64_t scale;
  int64_t shift;
};

struct Place {
  int buffer;
  uint64_t offset;
};

struct FrontEndPlaces {  // scratch offsets; the band states may lie in another buffer
  uint64_t stacked, linear_out, padded_input, y1, a1, y2, a2, y3;
  Place initial_state[kBands];
};

struct CorePlaces {
  Place state[kBands];           // the band states from layer 1 on (layer 0's are the front end's)
  uint64_t first_out[kBands];    // H_k: first-convolution output, normalised in place
  uint64_t message[3];           // one band's messages, up to three
  uint64_t result;               // R: the last layer's merges write here, [T][4C]
};

struct BackEndPlaces {  // scratch offsets
  uint64_t u1, v1, u2, v2, y_out;
};

// The output stage: leading channels four at a time from three arrays (bias, scale, offset),
// the rest one at a time from per-channel constant triples.
struct ScalarOutputOffsets {
  int64_t negated_bias, scale, offset;
};
struct OutputStageLayout {
  int64_t four_wide_channels;       // 0 or a multiple of 4
  int64_t four_wide_constants;      // ClampedExp4Constants record
  int64_t bias, scale, offset;      // arrays for the four-wide channels
  ScalarOutputOffsets scalar[kMaxScalarOutputChannels];  // channels four_wide_channels .. M - 1
  bool residual_input_column0;      // channel 0 adds column 0 of the input frame
};

struct ConvNetworkDescription {
  // Sizes.
  int64_t input_frames;     // T_in
  int64_t features;         // F
  int64_t conv_channels;    // P, channels of the input convolution
  int64_t band_width;       // C
  int64_t output_channels;  // M

  // Buffers the graph reads.
  int buffer_count, input_buffer, output_buffer, result_buffer, scratch_buffer;

  // Weights: the Constant buffers' tensors lie back to back in table order from kernels_offset.
  uint64_t kernels_offset;
  int stacking_weight, input_kernel, down1_kernel, down2_kernel, up1_kernel, up2_kernel,
      output_kernel;
  AffineArrays norm1, norm2, norm3;  // front end, after the input and both down-convolutions
  int64_t linear_bias;               // c
  AffineArrays up_norm1;
  AffineStorage up_norm2_storage;  // folded, or (t, s) arrays
  int64_t up_norm2;
  AffineStorage core_norm_storage;  // folded (no bias), or (t', s', b') triples
  const CoreWeightRow* core_map;    // 36 rows
  // In the first network's region (the second network reads them there).
  int64_t merge_three4_in_first_region;      // four copies of 3.0
  int64_t exp_constants_in_first_region;     // ClampedExpConstants
  OutputStageLayout output;

  FrontEndPlaces front;
  CorePlaces core;
  BackEndPlaces back;

  constexpr int64_t core_steps() const { return input_frames / 4; }  // T
  constexpr int64_t channels() const { return 4 * band_width; }      // 4C
};

// Checks the places that the stages rely on being apart: during the input convolution Q, Y_1
// and S; in the core its working places, S, R and the band states (a band's layer-1 merge must
// not overwrite another band's initial state); and that every place fits the scratch buffer.
constexpr bool PlacesAreApart(const ConvNetworkDescription& d, uint64_t scratch_bytes) {
  struct Span {
    int buffer;
    uint64_t begin, end;
  };
  auto overlap = [](Span a, Span b) {
    return a.buffer == b.buffer && a.begin < b.end && b.begin < a.end;
  };
  const uint64_t f = 4, t = static_cast<uint64_t>(d.core_steps());
  const uint64_t band = t * static_cast<uint64_t>(d.band_width) * f, wide = 4 * band;
  const int s = d.scratch_buffer;
  const uint64_t q_bytes = static_cast<uint64_t>((d.input_frames + 6) * d.features) * f;
  const uint64_t y1_bytes = static_cast<uint64_t>(d.input_frames * d.conv_channels) * f;
  const Span q{s, d.front.padded_input, d.front.padded_input + q_bytes};
  const Span y1{s, d.front.y1, d.front.y1 + y1_bytes};
  const Span lin{s, d.front.linear_out, d.front.linear_out + wide};
  const Span r{s, d.core.result, d.core.result + wide};
  if (overlap(q, y1) || overlap(q, lin) || overlap(y1, lin) || overlap(lin, r)) return false;
  if (y1.end > scratch_bytes || lin.end > scratch_bytes || q.end > scratch_bytes) return false;
  Span work[7] = {};
  for (int k = 0; k < kBands; ++k) work[k] = {s, d.core.first_out[k], d.core.first_out[k] + band};
  for (int n = 0; n < 3; ++n) work[4 + n] = {s, d.core.message[n], d.core.message[n] + band};
  for (int a = 0; a < 7; ++a) {
    if (work[a].end > scratch_bytes || overlap(work[a], lin) || overlap(work[a], r)) return false;
    for (int b = 0; b < a; ++b) {
      if (overlap(work[a], work[b])) return false;
    }
    for (int k = 0; k < kBands; ++k) {
      const Place g0 = d.front.initial_state[k], g = d.core.state[k];
      if (overlap(work[a], {g0.buffer, g0.offset, g0.offset + band})) return false;
      if (overlap(work[a], {g.buffer, g.offset, g.offset + band})) return false;
    }
  }
  for (int k = 0; k < kBands; ++k) {
    const Place g = d.core.state[k];
    const Span gk{g.buffer, g.offset, g.offset + band};
    if (overlap(gk, lin) || overlap(gk, r)) return false;
    for (int j = 0; j < kBands; ++j) {
      const Place g0 = d.front.initial_state[j];
      const Span gj{g0.buffer, g0.offset, g0.offset + band};
      if (overlap(gj, lin) || overlap(gj, r)) return false;
      if (j != k && overlap(gk, gj)) return false;
    }
  }
  return true;
}

struct CoreBandWeights {
  const float* first_kernel = nullptr;
  ChannelAffine first_norm;
  const float* merge_shift = nullptr;
  const float* merge_scale = nullptr;
  const float* merge_bias = nullptr;
  const float* message_kernel[kBands] = {};  // null where j is not in N(k)
  const float* linear_bias_slice = nullptr;  // null after layer 2
};

struct ScalarOutputConstants {
  const float* negated_bias = nullptr;
  const float* scale = nullptr;
  const float* offset = nullptr;
};

// Every weight of a network, resolved to addresses. The stages read only this, so tests can
// point any entry at weights of their own.
struct ConvWeights {
  const float* stacking_weight = nullptr;
  const float* input_kernel = nullptr;
  const float* down1_kernel = nullptr;
  const float* down2_kernel = nullptr;
  const float* up1_kernel = nullptr;
  const float* up2_kernel = nullptr;
  const float* output_kernel = nullptr;
  ChannelAffine norm1, norm2, norm3, up_norm1, up_norm2;
  const float* linear_bias = nullptr;
  CoreBandWeights core[kCoreLayers][kBands];
  const float* merge_three4 = nullptr;  // 16-byte aligned
  const ClampedExp4Constants* exp4 = nullptr;
  const float* output_bias = nullptr;
  const float* output_scale = nullptr;
  const float* output_offset = nullptr;
  const ClampedExpConstants* exp = nullptr;
  ScalarOutputConstants scalar_output[kMaxScalarOutputChannels];
};

// Byte offset of every Constant buffer's tensor, given that the tensors lie back to back in
// table order from kernels_offset; entries of other kinds are kNone.
std::array<int64_t, kMaxBufferCount> ConstantBufferOffsets(const BufferDescriptor* table,
                                                           int count, uint64_t kernels_offset);

// Resolves a description against its buffer table and weight regions.
ConvWeights ResolveConvWeights(const ConvNetworkDescription& d, const BufferDescriptor* table,
                               const unsigned char* region, const unsigned char* first_region);

// The float array at `place` of a run's buffers.
inline float* PlaceAt(void** buffers, Place place) {
  return reinterpret_cast<float*>(static_cast<unsigned char*>(buffers[place.buffer]) +
                                  place.offset);
}
inline float* ScratchAt(const ConvNetworkDescription& d, void** buffers, uint64_t offset) {
  return PlaceAt(buffers, Place{d.scratch_buffer, offset});
}

}  // namespace orlune
