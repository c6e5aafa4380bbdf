#include "tests/reference/cnn_reference.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "networks/weights/weight_data.h"
#include "tests/reference/reference_kernels.h"

// Why double everywhere, and what the tests' tolerance has to absorb: the networks round every
// operation to single precision (a relative 6e-8 each), accumulate their convolutions in single
// precision in an order of their own, and take the logistic through a polynomial exponential that
// is within 4e-6 of the true one. Through the 132 convolutions in series these roundings stay far
// below 1e-4 of an output channel's span, while a wrong index, a missing term or a wrong band
// moves whole values. Computing here in double with the true exponential makes this oracle's own
// error negligible, so the whole tolerance is the network's.

namespace orlune::reference {

namespace {

// One layer and band of the core: where its weights lie.
struct CoreEntry {
  int first_kernel;  // Constant buffer of the first-convolution kernel
  std::size_t norm;  // first network: folded block in the literal pool; second: triple t′ s′ b′
  std::size_t merge;    // merge arrays t, s, b, each band-width floats, back to back
  int message[4];       // Constant buffer of the message kernel from source band j; -1: not in N(k)
  std::size_t c_slice;  // layers 1 and 2: the slice c_k of the linear path's bias that forms z_k
};

constexpr CoreEntry kCnn1Core[9][4] = {
    {
        // layer 1
        {25, 512, 28049568, {38, 37, -1, -1}, 28051872},   // band 0
        {15, 2048, 28048800, {26, 24, 23, -1}, 28052128},  // band 1
        {9, 1024, 28047264, {-1, 16, 14, 13}, 28052384},   // band 2
        {7, 0, 28046496, {-1, -1, 10, 8}, 28052640},       // band 3
    },
    {
        // layer 2
        {39, 3600, 28052896, {52, 51, -1, -1}, 28051872},  // band 0
        {27, 4112, 28051104, {40, 36, 35, -1}, 28052128},  // band 1
        {17, 2576, 28050336, {-1, 28, 22, 21}, 28052384},  // band 2
        {11, 1536, 28048032, {-1, -1, 18, 12}, 28052640},  // band 3
    },
    {
        // layer 3
        {53, 5648, 28069792, {66, 65, -1, -1}, 0},  // band 0
        {41, 6160, 28064416, {54, 50, 49, -1}, 0},  // band 1
        {29, 4624, 28059040, {-1, 42, 34, 33}, 0},  // band 2
        {19, 3088, 28053664, {-1, -1, 30, 20}, 0},  // band 3
    },
    {
        // layer 4
        {67, 6672, 28070560, {80, 79, -1, -1}, 0},  // band 0
        {55, 7184, 28065184, {68, 64, 63, -1}, 0},  // band 1
        {43, 8208, 28059808, {-1, 56, 48, 47}, 0},  // band 2
        {31, 5136, 28054432, {-1, -1, 44, 32}, 0},  // band 3
    },
    {
        // layer 5
        {81, 7696, 28071328, {94, 93, -1, -1}, 0},   // band 0
        {69, 8720, 28065952, {82, 78, 77, -1}, 0},   // band 1
        {57, 9744, 28060576, {-1, 70, 62, 61}, 0},   // band 2
        {45, 11280, 28055200, {-1, -1, 58, 46}, 0},  // band 3
    },
    {
        // layer 6
        {95, 9232, 28072096, {108, 107, -1, -1}, 0},  // band 0
        {83, 10256, 28066720, {96, 92, 91, -1}, 0},   // band 1
        {71, 11792, 28061344, {-1, 84, 76, 75}, 0},   // band 2
        {59, 13328, 28055968, {-1, -1, 72, 60}, 0},   // band 3
    },
    {
        // layer 7
        {109, 10768, 28072864, {120, 119, -1, -1}, 0},  // band 0
        {97, 12304, 28067488, {110, 106, 105, -1}, 0},  // band 1
        {85, 13840, 28062112, {-1, 98, 90, 89}, 0},     // band 2
        {73, 15376, 28056736, {-1, -1, 86, 74}, 0},     // band 3
    },
    {
        // layer 8
        {121, 12816, 28073632, {128, 127, -1, -1}, 0},   // band 0
        {111, 14352, 28068256, {122, 118, 117, -1}, 0},  // band 1
        {99, 15888, 28062880, {-1, 112, 104, 103}, 0},   // band 2
        {87, 16912, 28057504, {-1, -1, 100, 88}, 0},     // band 3
    },
    {
        // layer 9
        {129, 14864, 28074400, {132, 131, -1, -1}, 0},   // band 0
        {123, 16400, 28069024, {130, 126, 125, -1}, 0},  // band 1
        {113, 17424, 28063648, {-1, 124, 116, 115}, 0},  // band 2
        {101, 17936, 28058272, {-1, -1, 114, 102}, 0},   // band 3
    },
};
constexpr CoreEntry kCnn2Core[9][4] = {
    {
        // layer 1
        {25, 179151136, 179181856, {38, 37, -1, -1}, 179203360},  // band 0
        {15, 179163424, 179178784, {26, 24, 23, -1}, 179204384},  // band 1
        {9, 179154208, 179166496, {-1, 16, 14, 13}, 179205408},   // band 2
        {7, 179148064, 179157280, {-1, -1, 10, 8}, 179206432},    // band 3
    },
    {
        // layer 2
        {39, 179184928, 179207456, {52, 51, -1, -1}, 179203360},  // band 0
        {27, 179188000, 179200288, {40, 36, 35, -1}, 179204384},  // band 1
        {17, 179169568, 179191072, {-1, 28, 22, 21}, 179205408},  // band 2
        {11, 179160352, 179172640, {-1, -1, 18, 12}, 179206432},  // band 3
    },
    {
        // layer 3
        {53, 179210528, 179351840, {66, 65, -1, -1}, 0},  // band 0
        {41, 179213600, 179330336, {54, 50, 49, -1}, 0},  // band 1
        {29, 179194144, 179308832, {-1, 42, 34, 33}, 0},  // band 2
        {19, 179175712, 179287328, {-1, -1, 30, 20}, 0},  // band 3
    },
    {
        // layer 4
        {67, 179216672, 179354912, {80, 79, -1, -1}, 0},  // band 0
        {55, 179219744, 179333408, {68, 64, 63, -1}, 0},  // band 1
        {43, 179225888, 179311904, {-1, 56, 48, 47}, 0},  // band 2
        {31, 179197216, 179290400, {-1, -1, 44, 32}, 0},  // band 3
    },
    {
        // layer 5
        {81, 179222816, 179357984, {94, 93, -1, -1}, 0},  // band 0
        {69, 179228960, 179336480, {82, 78, 77, -1}, 0},  // band 1
        {57, 179235104, 179314976, {-1, 70, 62, 61}, 0},  // band 2
        {45, 179244320, 179293472, {-1, -1, 58, 46}, 0},  // band 3
    },
    {
        // layer 6
        {95, 179232032, 179361056, {108, 107, -1, -1}, 0},  // band 0
        {83, 179238176, 179339552, {96, 92, 91, -1}, 0},    // band 1
        {71, 179247392, 179318048, {-1, 84, 76, 75}, 0},    // band 2
        {59, 179256608, 179296544, {-1, -1, 72, 60}, 0},    // band 3
    },
    {
        // layer 7
        {109, 179241248, 179364128, {120, 119, -1, -1}, 0},  // band 0
        {97, 179250464, 179342624, {110, 106, 105, -1}, 0},  // band 1
        {85, 179259680, 179321120, {-1, 98, 90, 89}, 0},     // band 2
        {73, 179268896, 179299616, {-1, -1, 86, 74}, 0},     // band 3
    },
    {
        // layer 8
        {121, 179253536, 179367200, {128, 127, -1, -1}, 0},   // band 0
        {111, 179262752, 179345696, {122, 118, 117, -1}, 0},  // band 1
        {99, 179271968, 179324192, {-1, 112, 104, 103}, 0},   // band 2
        {87, 179278112, 179302688, {-1, -1, 100, 88}, 0},     // band 3
    },
    {
        // layer 9
        {129, 179265824, 179370272, {132, 131, -1, -1}, 0},   // band 0
        {123, 179275040, 179348768, {130, 126, 125, -1}, 0},  // band 1
        {113, 179281184, 179327264, {-1, 124, 116, 115}, 0},  // band 2
        {101, 179284256, 179305760, {-1, -1, 114, 102}, 0},   // band 3
    },
};

// Offsets in bytes from the start of a network's weight region.
struct Layout {
  bool first;  // the first network (folded normalisations, residual on column 0)
  const unsigned char* region;
  int frames_in, features, p_channels, band, outputs;
  std::size_t k_in, w_s, k_1, k_2, k_u1, k_u2, k_o;
  std::size_t core_kernels, core_kernel_bytes;  // buffer 7 + n lies at core_kernels + n · bytes
  std::size_t t1, s1, b1, t2, s2, b2, t3, s3, b3, c;
  std::size_t t_u1, s_u1;
  std::size_t t_u2, s_u2;           // first network: one folded block at t_u2 (s_u2 unused)
  std::size_t out_d, out_a, out_b;  // second network's output arrays
  const CoreEntry (*core)[4];
};

Layout Cnn1Layout() {
  Layout L{};
  L.first = true;
  L.region = weights::Cnn1Region();
  L.frames_in = kCnn1Frames;
  L.features = kCnn1Features;
  L.p_channels = 512;
  L.band = 64;
  L.outputs = kCnn1Outputs;
  L.k_in = 19104;
  L.w_s = 14785184;
  L.k_1 = 18979488;
  L.k_2 = 20552352;
  L.k_u1 = 21338784;
  L.k_u2 = 21732000;
  L.k_o = 28023456;
  L.core_kernels = 21830304;
  L.core_kernel_bytes = 49152;
  L.t1 = 28034208;
  L.s1 = 28036256;
  L.b1 = 28038304;
  L.t2 = 28040352;
  L.s2 = 28041376;
  L.b2 = 28042400;
  L.t3 = 28043424;
  L.s3 = 28044448;
  L.b3 = 28045472;
  L.c = 28051872;
  L.t_u1 = 28075168;
  L.s_u1 = 28075680;
  L.t_u2 = 18464;  // folded block of s_u2 and t_u2 in the literal pool
  L.core = kCnn1Core;
  return L;
}

Layout Cnn2Layout() {
  Layout L{};
  L.first = false;
  L.region = weights::Cnn2Region();
  L.frames_in = kCnn2Frames;
  L.features = kCnn2Features;
  L.p_channels = 1024;
  L.band = 256;
  L.outputs = kCnn2Outputs;
  L.k_in = 288;
  L.w_s = 29704480;
  L.k_1 = 46481696;
  L.k_2 = 59064608;
  L.k_u1 = 71647520;
  L.k_u2 = 77938976;
  L.k_o = 178602272;
  L.core_kernels = 79511840;
  L.core_kernel_bytes = 786432;
  L.t1 = 179111200;
  L.s1 = 179115296;
  L.b1 = 179119392;
  L.t2 = 179123488;
  L.s2 = 179127584;
  L.b2 = 179131680;
  L.t3 = 179135776;
  L.s3 = 179139872;
  L.b3 = 179143968;
  L.c = 179203360;
  L.t_u1 = 179373344;
  L.s_u1 = 179375392;
  L.t_u2 = 179377440;
  L.s_u2 = 179378464;
  L.out_d = 179379488;
  L.out_a = 179379776;
  L.out_b = 179380064;
  L.core = kCnn2Core;
  return L;
}

// The first network's output constants, fixed values of the literal pool: −b_c, A_c, D_c.
constexpr float kCnn1NegBias[6] = {-0.15563379f, -0.05189062f, 1.5818956f,
                                   0.622397f,    0.03348308f,  -0.010204193f};
constexpr float kCnn1Scale[6] = {3.0792134f, 1.0204082f, 306.12244f,
                                 13.718289f, 1.0204082f, 10.43572f};
constexpr float kCnn1Offset[6] = {-1.8739194f, -0.010204081f, -3.0612242f,
                                  2.6045198f,  -0.010204081f, -2.4066873f};

const float* Floats(const Layout& L, std::size_t offset) {
  return reinterpret_cast<const float*>(L.region + offset);
}

std::vector<double> Array(const Layout& L, std::size_t offset, int n) {
  const float* p = Floats(L, offset);
  return std::vector<double>(p, p + n);
}

const float* CoreKernel(const Layout& L, int buffer) {
  return Floats(L, L.core_kernels + static_cast<std::size_t>(buffer - 7) * L.core_kernel_bytes);
}

// relu((x + b) · s + t) per channel; b may be empty (no bias).
void NormaliseInPlace(Signal& x, const std::vector<double>& b, const std::vector<double>& s,
                      const std::vector<double>& t, bool rectify = true) {
  for (int f = 0; f < x.frames; ++f) {
    for (int c = 0; c < x.channels; ++c) {
      const double v = (x.at(f, c) + (b.empty() ? 0.0 : b[c])) * s[c] + t[c];
      x.at(f, c) = rectify ? Relu(v) : v;
    }
  }
}

// Scales and shifts from a folded block: chunk q holds s[4q..4q+3], then t[4q..4q+3].
void UnfoldBlock(const float* block, int channels, std::vector<double>& s, std::vector<double>& t) {
  s.assign(channels, 0.0);
  t.assign(channels, 0.0);
  for (int i = 0; i < channels; ++i) {
    s[i] = block[8 * (i / 4) + i % 4];
    t[i] = block[8 * (i / 4) + 4 + i % 4];
  }
}

Signal BandOf(const std::vector<double>& side_by_side, int frames, int band, int k) {
  Signal g(frames, band);
  for (int r = 0; r < frames; ++r) {
    for (int i = 0; i < band; ++i)
      g.at(r, i) = side_by_side[(static_cast<std::size_t>(r) * 4 + k) * band + i];
  }
  return g;
}

// Front end: S (without its bias) and the initial band states, side by side.
void FrontEnd(const Layout& L, const float* input, CnnMutation mutation, std::vector<double>& s_out,
              std::vector<double>& bands_out) {
  const int frames = L.frames_in, features = L.features, steps = frames / 4, width = 4 * L.band;
  // Linear path: the last 1,024 features of frames 4r .. 4r + 3 side by side, times W_S.
  const int first_column =
      features - 1024 - (mutation == CnnMutation::kStackedColumnsShifted ? 1 : 0);
  Signal stacked(steps, 4096);
  for (int r = 0; r < steps; ++r) {
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < 1024; ++j) {
        stacked.at(r, 1024 * q + j) =
            input[static_cast<std::size_t>(4 * r + q) * features + first_column + j];
      }
    }
  }
  const Signal s = Conv(stacked, Floats(L, L.w_s), width, kDense);

  // Convolutional path.
  const Signal x = SignalFromFloats(input, frames, features);
  Signal a1 = Conv(MirrorPad3(x, mutation == CnnMutation::kInputMirrorReflects), Floats(L, L.k_in),
                   L.p_channels, kConv7Valid);
  NormaliseInPlace(a1, Array(L, L.b1, L.p_channels), Array(L, L.s1, L.p_channels),
                   Array(L, L.t1, L.p_channels));
  Signal a2 = Conv(a1, Floats(L, L.k_1), width, kConv3Down2);
  NormaliseInPlace(a2, Array(L, L.b2, width), Array(L, L.s2, width), Array(L, L.t2, width));
  Signal a3 = Conv(a2, Floats(L, L.k_2), width, kConv3Down2);
  NormaliseInPlace(a3, Array(L, L.b3, width), Array(L, L.s3, width), Array(L, L.t3, width));

  const std::vector<double> c = Array(L, L.c, width);
  bands_out.assign(static_cast<std::size_t>(steps) * width, 0.0);
  for (int r = 0; r < steps; ++r) {
    for (int o = 0; o < width; ++o) {
      bands_out[static_cast<std::size_t>(r) * width + o] = Relu(s.at(r, o) + c[o]) + a3.at(r, o);
    }
  }
  s_out = s.values;
}

// The nine layers of the band core; returns R, the final states side by side.
std::vector<double> Core(const Layout& L, const std::vector<double>& s,
                         const std::vector<double>& bands0, CnnMutation mutation) {
  const int steps = L.frames_in / 4, band = L.band, width = 4 * band;
  std::array<Signal, 4> g;
  std::array<Signal, 4> z;  // z_k = relu(S_k + c_k), from the layer's own slice of c
  for (int k = 0; k < 4; ++k) {
    g[k] = BandOf(bands0, steps, band, k);
    const std::vector<double> c_k = Array(L, L.core[0][k].c_slice, band);
    z[k] = Signal(steps, band);
    for (int r = 0; r < steps; ++r) {
      for (int i = 0; i < band; ++i) {
        z[k].at(r, i) = Relu(s[static_cast<std::size_t>(r) * width + k * band + i] + c_k[i]);
      }
    }
  }
  for (int layer = 1; layer <= 9; ++layer) {
    const CoreEntry* entries = L.core[layer - 1];
    std::array<Signal, 4> h;
    for (int k = 0; k < 4; ++k) {
      int kernel_band = k;
      if (mutation == CnnMutation::kSwapFirstConvKernels && layer == 5 && (k == 1 || k == 2)) {
        kernel_band = 3 - k;
      }
      h[k] = Conv(g[k], CoreKernel(L, entries[kernel_band].first_kernel), band, kConv3Same);
      std::vector<double> bias, scale, shift;
      if (L.first) {
        UnfoldBlock(Floats(L, entries[k].norm), band, scale, shift);
      } else {
        shift = Array(L, entries[k].norm, band);
        scale = Array(L, entries[k].norm + 4 * band, band);
        if (mutation != CnnMutation::kNoFirstConvBias)
          bias = Array(L, entries[k].norm + 8 * band, band);
      }
      NormaliseInPlace(h[k], bias, scale, shift, mutation != CnnMutation::kNoReluFirstConv);
    }
    std::array<Signal, 4> next;
    for (int k = 0; k < 4; ++k) {
      Signal sum(steps, band);
      int messages = 0;
      for (int j = 0; j < 4; ++j) {
        if (entries[k].message[j] < 0) continue;
        const int source = mutation == CnnMutation::kBand0HearsBand2 && k == 0 && j == 1 ? 2 : j;
        const Signal m = Conv(h[source], CoreKernel(L, entries[k].message[j]), band, kConv3Same);
        for (std::size_t e = 0; e < sum.values.size(); ++e) sum.values[e] += m.values[e];
        ++messages;
      }
      const double bias_count = mutation == CnnMutation::kMergeBiasOnce ? 1.0
                                : mutation == CnnMutation::kNoMergeBias ? 0.0
                                                                        : messages;
      const std::vector<double> t = Array(L, entries[k].merge, band);
      const std::vector<double> sc = Array(L, entries[k].merge + 4 * band, band);
      const std::vector<double> b = Array(L, entries[k].merge + 8 * band, band);
      const bool reinject =
          layer == 1 || (layer == 2 && mutation != CnnMutation::kNoReinjectionAfterLayer2);
      const bool rectify = layer <= 2 || mutation != CnnMutation::kNoReluInMerge;
      next[k] = Signal(steps, band);
      for (int r = 0; r < steps; ++r) {
        for (int i = 0; i < band; ++i) {
          const double u = (sum.at(r, i) + bias_count * b[i]) * sc[i] + t[i];
          const double v = u + g[k].at(r, i);
          next[k].at(r, i) = (rectify ? Relu(v) : v) + (reinject ? z[k].at(r, i) : 0.0);
        }
      }
    }
    g = std::move(next);
  }
  if (mutation == CnnMutation::kSwapBandsInR) std::swap(g[1], g[2]);
  std::vector<double> result(static_cast<std::size_t>(steps) * width);
  for (int r = 0; r < steps; ++r) {
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < band; ++i)
        result[static_cast<std::size_t>(r) * width + k * band + i] = g[k].at(r, i);
    }
  }
  return result;
}

// Back end up to the output convolution: Y_o, [4T][M].
Signal BackEnd(const Layout& L, const std::vector<double>& r, CnnMutation mutation) {
  const int steps = L.frames_in / 4, band = L.band;
  Signal rs(steps, 4 * band);
  rs.values = r;
  Signal v1 = Conv(rs, Floats(L, L.k_u1), 2 * band, kConvUp2);
  NormaliseInPlace(v1, {}, Array(L, L.s_u1, 2 * band), Array(L, L.t_u1, 2 * band));
  Signal v2 = Conv(v1, Floats(L, L.k_u2), band, kConvUp2);
  std::vector<double> s_u2, t_u2;
  if (L.first) {
    UnfoldBlock(Floats(L, L.t_u2), band, s_u2, t_u2);
  } else {
    s_u2 = Array(L, L.s_u2, band);
    t_u2 = Array(L, L.t_u2, band);
  }
  NormaliseInPlace(v2, {}, s_u2, t_u2);
  return Conv(MirrorPad3(v2, mutation == CnnMutation::kOutputMirrorReflects), Floats(L, L.k_o),
              L.outputs, kConv7Valid);
}

std::vector<double> Run(const Layout& L, const float* input, const ReferenceOptions& options) {
  std::vector<double> s, bands0;
  if (options.front_end != nullptr) {
    s = options.front_end->s;
    bands0 = options.front_end->bands0;
  } else {
    FrontEnd(L, input, options.mutation, s, bands0);
  }
  std::vector<double> r = Core(L, s, bands0, options.mutation);
  const Signal yo = BackEnd(L, r, options.mutation);

  const int frames = L.frames_in, outputs = L.outputs;
  std::vector<double> out(static_cast<std::size_t>(frames) * outputs);
  if (L.first) {
    for (int f = 0; f < frames; ++f) {
      for (int c = 0; c < outputs; ++c) {
        const double sigma = ClampedLogistic(yo.at(f, c) - static_cast<double>(kCnn1NegBias[c]));
        double o = static_cast<double>(kCnn1Scale[c]) * sigma + static_cast<double>(kCnn1Offset[c]);
        if (c == 0 && options.mutation != CnnMutation::kNoChannel0Residual) {
          o += input[static_cast<std::size_t>(f) * L.features];
        }
        out[static_cast<std::size_t>(f) * outputs + c] = o;
      }
    }
  } else {
    const std::vector<double> d = Array(L, L.out_d, outputs), a = Array(L, L.out_a, outputs),
                              b = Array(L, L.out_b, outputs);
    const double offset =
        options.mutation == CnnMutation::kNoLogisticOffset ? 0.0 : static_cast<double>(-0.01f);
    for (int f = 0; f < frames; ++f) {
      for (int c = 0; c < outputs; ++c) {
        const double sigma = ClampedLogistic(yo.at(f, c) + b[c]);
        out[static_cast<std::size_t>(f) * outputs + c] = (sigma + offset) * a[c] + d[c];
      }
    }
  }
  if (options.intermediates != nullptr) {
    options.intermediates->s = std::move(s);
    options.intermediates->bands0 = std::move(bands0);
    options.intermediates->r = std::move(r);
    options.intermediates->yo = yo.values;
  }
  return out;
}

std::vector<double> Spans(const std::vector<double>& scales) {
  std::vector<double> spans;
  // A zero scale would make the channel constant; compare it absolutely then.
  for (double a : scales) spans.push_back(a != 0.0 ? std::fabs(a) : 1.0);
  return spans;
}

}  // namespace

const char* CnnMutationName(CnnMutation m) {
  switch (m) {
    case CnnMutation::kNone:
      return "none";
    case CnnMutation::kSwapFirstConvKernels:
      return "swap first-conv kernels of bands 1, 2 in layer 5";
    case CnnMutation::kMergeBiasOnce:
      return "merge bias counted once";
    case CnnMutation::kNoMergeBias:
      return "merge bias dropped";
    case CnnMutation::kNoReinjectionAfterLayer2:
      return "no re-injection after layer 2";
    case CnnMutation::kInputMirrorReflects:
      return "input mirror off by one frame";
    case CnnMutation::kOutputMirrorReflects:
      return "back-end mirror off by one frame";
    case CnnMutation::kBand0HearsBand2:
      return "band 0 receives from band 2";
    case CnnMutation::kNoReluInMerge:
      return "no rectification in the merges of layers 3-9";
    case CnnMutation::kNoReluFirstConv:
      return "no rectification after the first convolutions";
    case CnnMutation::kNoChannel0Residual:
      return "no residual on output channel 0";
    case CnnMutation::kNoFirstConvBias:
      return "no first-convolution bias";
    case CnnMutation::kNoLogisticOffset:
      return "no -0.01 offset of the logistic";
    case CnnMutation::kStackedColumnsShifted:
      return "stacked columns off by one";
    case CnnMutation::kSwapBandsInR:
      return "bands 1 and 2 swapped in R";
  }
  return "?";
}

std::string CheckCoreWeightMaps() {
  const int neighbours[4][4] = {{1, 1, 0, 0}, {1, 1, 1, 0}, {0, 1, 1, 1}, {0, 0, 1, 1}};
  for (const Layout& L : {Cnn1Layout(), Cnn2Layout()}) {
    const std::string name = L.first ? "first network: " : "second network: ";
    std::set<int> kernels;
    std::set<std::size_t> norms, merges;
    for (int l = 0; l < 9; ++l) {
      for (int k = 0; k < 4; ++k) {
        const CoreEntry& e = L.core[l][k];
        const std::string at =
            name + "layer " + std::to_string(l + 1) + " band " + std::to_string(k);
        if (!kernels.insert(e.first_kernel).second) return at + ": kernel used twice";
        for (int j = 0; j < 4; ++j) {
          if ((e.message[j] >= 0) != (neighbours[k][j] == 1)) return at + ": neighbourhood";
          if (e.message[j] >= 0 && !kernels.insert(e.message[j]).second)
            return at + ": kernel used twice";
        }
        if (!norms.insert(e.norm).second || !merges.insert(e.merge).second)
          return at + ": offset twice";
        if (e.norm % 16 != 0 || e.merge % 16 != 0) return at + ": unaligned";
        if (norms.count(e.merge) != 0 || merges.count(e.norm) != 0)
          return at + ": norm/merge overlap";
        const std::size_t slice = l < 2 ? L.c + 4 * static_cast<std::size_t>(L.band) * k : 0;
        if (e.c_slice != slice) return at + ": slice of c";
      }
    }
    if (kernels.size() != 126 || *kernels.begin() != 7 || *kernels.rbegin() != 132) {
      return name + "core kernels are not buffers 7 to 132";
    }
    // The 126 core kernels end where the output kernel begins.
    if (L.core_kernels + 126 * L.core_kernel_bytes != L.k_o) return name + "kernel offsets";
  }
  for (int l = 0; l < 9; ++l) {
    for (int k = 0; k < 4; ++k) {
      const CoreEntry &a = kCnn1Core[l][k], &b = kCnn2Core[l][k];
      bool same = a.first_kernel == b.first_kernel;
      for (int j = 0; j < 4; ++j) same = same && a.message[j] == b.message[j];
      if (!same) return "kernel numbering differs between the networks";
    }
  }
  return {};
}

std::vector<double> ReferenceCNN1(const float* input, const ReferenceOptions& options) {
  return Run(Cnn1Layout(), input, options);
}

std::vector<double> ReferenceCNN2(const float* input, const ReferenceOptions& options) {
  return Run(Cnn2Layout(), input, options);
}

std::vector<double> Cnn1OutputSpans() {
  return Spans(std::vector<double>(std::begin(kCnn1Scale), std::end(kCnn1Scale)));
}

std::vector<double> Cnn2OutputSpans() {
  const Layout L = Cnn2Layout();
  return Spans(Array(L, L.out_a, L.outputs));
}

}  // namespace orlune::reference
