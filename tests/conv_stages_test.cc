// The convolutional stages (front end, band core, back end and output stage) as the graphs run
// them, on the networks' own descriptions and places: which inputs each hand-over value may
// depend on, the edges of the time axis, the output stage's limits, and runs that depend on
// nothing but their input. Whole-network values are compared with the reference elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "networks/cnn1/cnn1_layout.h"
#include "networks/cnn2/cnn2_layout.h"
#include "networks/compiled_networks.h"
#include "networks/convolutional/back_end.h"
#include "networks/convolutional/band_core.h"
#include "networks/convolutional/front_end.h"
#include "networks/weights/weight_data.h"

namespace orlune {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ThreadPoolForNeuralVoice& Pool() {
  static ThreadPoolForNeuralVoice pool(6);
  return pool;
}

GraphRunOptions RunOptions() {
  GraphRunOptions options;
  attach_intra_op_thread_pool(options, &Pool().device);
  return options;
}

void FillUniform(float* p, size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (size_t i = 0; i < n; ++i) p[i] = dist(rng);
}

std::vector<float> Copy(const float* p, size_t n) { return std::vector<float>(p, p + n); }

bool SameBits(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// Rows of a [rows][width] pair that differ in at least one bit.
std::vector<bool> RowsThatDiffer(const std::vector<float>& a, const std::vector<float>& b,
                                 int64_t width) {
  std::vector<bool> differ(a.size() / width);
  for (size_t r = 0; r < differ.size(); ++r) differ[r] = !SameBits(&a[r * width], &b[r * width], width);
  return differ;
}

// ---------------------------------------------------------------------------------------------
// Where the weights are: the Constant buffers' tensors follow each other in table order.

struct KernelPlace {
  int buffer;
  int64_t offset;
};

TEST(ConvWeightPlaces, ConstantBuffersLieBackToBackInTableOrder) {
  const auto cnn1 = ConstantBufferOffsets(CNN1BufferDescriptors(), cnn1_buffers::kCount, 19'104);
  const KernelPlace cnn1_places[] = {{0, 19'104},         {1, 14'785'184},       {3, 18'979'488},
                                     {4, 20'552'352},     {5, 21'338'784},       {6, 21'732'000},
                                     {7, 21'830'304},     {70, 24'926'880},      {132, 27'974'304},
                                     {134, 28'023'456}};
  for (const KernelPlace& p : cnn1_places) EXPECT_EQ(cnn1[p.buffer], p.offset) << "CNN1 " << p.buffer;
  for (int n = 0; n < 126; ++n) EXPECT_EQ(cnn1[7 + n], 21'830'304 + 49'152 * n);
  for (int b : {2, 133, 135, 136}) EXPECT_EQ(cnn1[b], kNone);
  // The output kernel ends where the per-channel arrays begin.
  EXPECT_EQ(cnn1[134] + 10'752, 28'034'208);

  const auto cnn2 = ConstantBufferOffsets(CNN2BufferDescriptors(), cnn2_buffers::kCount, 288);
  const KernelPlace cnn2_places[] = {{0, 288},          {1, 29'704'480}, {2, 46'481'696},
                                     {3, 59'064'608},   {4, 71'647'520}, {6, 77'938'976},
                                     {7, 79'511'840},   {133, 178'602'272}};
  for (const KernelPlace& p : cnn2_places) EXPECT_EQ(cnn2[p.buffer], p.offset) << "CNN2 " << p.buffer;
  for (int n = 0; n < 126; ++n) EXPECT_EQ(cnn2[7 + n], 79'511'840 + 786'432 * n);
  for (int b : {5, 134, 135, 136}) EXPECT_EQ(cnn2[b], kNone);
  EXPECT_EQ(cnn2[133] + 508'928, 179'111'200);
}

// The first network's resolved weights point at the stored constants they name.
TEST(ConvWeightPlaces, FirstNetworkConstantsAreTheLiteralPool) {
  const ConvWeights& w = CNN1Weights();
  const unsigned char* region = weights::Cnn1Region();
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.core[0][3].first_kernel), region + 21'830'304);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.core[8][0].message_kernel[1]),
            region + 21'830'304 + 49'152 * (131 - 7));
  EXPECT_EQ(w.core[8][0].message_kernel[2], nullptr);
  // Folded block of (1, 0) at 512: scales at chunk starts, shifts four floats later.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.core[0][0].first_norm.scale), region + 512);
  EXPECT_EQ(w.core[0][0].first_norm.shift, w.core[0][0].first_norm.scale + 4);
  EXPECT_EQ(w.core[0][0].first_norm.group_stride, 8);
  EXPECT_EQ(w.core[0][0].first_norm.bias, nullptr);
  // Merge triple of (9, 3): t, s 256 bytes on, b 512 bytes on.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.core[8][3].merge_bias), region + 28'058'784);
  EXPECT_EQ(w.core[1][2].linear_bias_slice, w.linear_bias + 128);
  EXPECT_EQ(w.core[2][2].linear_bias_slice, nullptr);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.merge_three4[i], 3.0f);
  EXPECT_EQ(std::memcmp(w.exp, &kClampedExpConstants, sizeof(ClampedExpConstants)), 0);
  const float expected[6][3] = {{-0.15563379f, 3.0792134f, -1.8739194f},
                                {-0.05189062f, 1.0204082f, -0.010204081f},
                                {1.5818956f, 306.12244f, -3.0612242f},
                                {0.622397f, 13.718289f, 2.6045198f},
                                {0.03348308f, 1.0204082f, -0.010204081f},
                                {-0.010204193f, 10.43572f, -2.4066873f}};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(*w.scalar_output[c].negated_bias, expected[c][0]) << c;
    EXPECT_EQ(*w.scalar_output[c].scale, expected[c][1]) << c;
    EXPECT_EQ(*w.scalar_output[c].offset, expected[c][2]) << c;
  }
}

// The second network reads the merge factor and the exponential's constants from the first
// network's pool, and its last three output channels from folded constants.
TEST(ConvWeightPlaces, SecondNetworkSharesTheFirstNetworksConstants) {
  const ConvWeights& w = CNN2Weights();
  const unsigned char* region = weights::Cnn2Region();
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.merge_three4), weights::Cnn1Region() + 2'560);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.exp), weights::Cnn1Region() + 18'980);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.exp4), region);
  EXPECT_EQ(std::memcmp(w.exp4, &kClampedExp4Constants, sizeof(ClampedExp4Constants)), 0);
  // Normalisation triple of (1, 3): t', s' 1,024 bytes on, b' 2,048 bytes on.
  const ChannelAffine& n13 = w.core[0][3].first_norm;
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(n13.shift), region + 179'148'064);
  EXPECT_EQ(n13.scale, n13.shift + 256);
  EXPECT_EQ(n13.bias, n13.shift + 512);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.core[8][0].merge_bias),
            region + 179'370'272 + 2'048);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(w.up_norm2.scale), region + 179'378'464);
  for (int c = 68; c < 71; ++c) {
    const ScalarOutputConstants& k = w.scalar_output[c - 68];
    EXPECT_EQ(*k.negated_bias, -w.output_bias[c]) << c;
    EXPECT_EQ(*k.scale, w.output_scale[68]) << c;
    EXPECT_EQ(*k.offset, w.output_offset[68] + (-0.01f * w.output_scale[68])) << c;
  }
}

// ---------------------------------------------------------------------------------------------
// The band core on the first network's sizes and places, with weights of the test's own so
// that every band carries signal through all nine layers.

class CoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT = 250, kC = 64, kW = 256;
  const ConvNetworkDescription& d = cnn1_layout::kDescription;

  void SetUp() override {
    const size_t kernel_floats = 3 * kC * kC;
    kernels_.resize(126 * kernel_floats);
    FillUniform(kernels_.data(), kernels_.size(), -0.12f, 0.12f, 7);
    arrays_.resize(kCoreRows * 5 * kC);
    for (int row = 0; row < kCoreRows; ++row) {
      float* a = &arrays_[row * 5 * kC];
      FillUniform(a, kC, 0.5f, 1.5f, 100 + row);             // first-convolution scale
      FillUniform(a + kC, kC, -0.1f, 0.2f, 200 + row);       // its shift
      FillUniform(a + 2 * kC, kC, -0.1f, 0.1f, 300 + row);   // merge shift
      FillUniform(a + 3 * kC, kC, 0.3f, 0.6f, 400 + row);    // merge scale
      FillUniform(a + 4 * kC, kC, -0.05f, 0.05f, 500 + row); // merge bias
    }
    linear_bias_.resize(kW);
    FillUniform(linear_bias_.data(), kW, -0.2f, 0.2f, 9);
    for (int row = 0; row < kCoreRows; ++row) {
      const CoreWeightRow& r = cnn1_layout::kCoreWeightMap[row];
      CoreBandWeights& b = w_.core[r.layer - 1][r.band];
      const float* a = &arrays_[row * 5 * kC];
      b.first_kernel = &kernels_[(r.first_kernel - 7) * kernel_floats];
      b.first_norm = ChannelAffine{nullptr, a, a + kC, 4};
      b.merge_shift = a + 2 * kC;
      b.merge_scale = a + 3 * kC;
      b.merge_bias = a + 4 * kC;
      for (int j = 0; j < kBands; ++j) {
        const int m = r.message_kernel[j];
        b.message_kernel[j] = m == kNone ? nullptr : &kernels_[(m - 7) * kernel_floats];
      }
      b.linear_bias_slice = r.layer <= 2 ? &linear_bias_[kC * r.band] : nullptr;
    }
    w_.merge_three4 = three_;
    w_.linear_bias = linear_bias_.data();

    states_.resize(kBands * kT * kC);
    FillUniform(states_.data(), states_.size(), 0.0f, 1.0f, 11);
    linear_.resize(kT * kW);
    FillUniform(linear_.data(), linear_.size(), -1.0f, 1.0f, 12);
  }

  float* State(int k) { return &states_[k * kT * kC]; }

  // Lays the initial states and S where the front end leaves them, runs layers 1 to
  // last_layer and returns what lands in R: [G_0 G_1 G_2 G_3] of the last layer run.
  std::vector<float> Run(int last_layer) {
    CNN1Network net;
    GraphRunOptions options = RunOptions();
    void** buffers = net.buffers();
    for (int k = 0; k < kBands; ++k) {
      std::memcpy(PlaceAt(buffers, d.front.initial_state[k]), State(k), kT * kC * sizeof(float));
    }
    std::memcpy(ScratchAt(d, buffers, d.front.linear_out), linear_.data(), kT * kW * sizeof(float));
    RunBandCore(d, w_, &options, buffers, last_layer);
    return Copy(ScratchAt(d, buffers, d.core.result), kT * kW);
  }

  static std::vector<float> Band(const std::vector<float>& r, int k) {
    std::vector<float> band(kT * kC);
    for (int64_t t = 0; t < kT; ++t) std::memcpy(&band[t * kC], &r[t * kW + k * kC], kC * 4);
    return band;
  }

  ConvWeights w_;
  std::vector<float> kernels_, arrays_, linear_bias_, states_, linear_;
  alignas(16) float three_[4] = {3.0f, 3.0f, 3.0f, 3.0f};
};

// Each layer lets a band hear one band further away: G_0 first hears G_3^(0) in layer 3, and
// G_3 first hears G_0^(0) in layer 3; bands 1 and 2 hear every band from layer 2 on.
TEST_F(CoreTest, ReachAcrossBandsGrowsOneBandPerLayer) {
  struct Case {
    int perturbed;  // band whose initial state changes
    int layers;
    bool changed[kBands];
  };
  const Case cases[] = {
      {3, 1, {false, false, true, true}}, {3, 2, {false, true, true, true}},
      {3, 3, {true, true, true, true}},   {0, 1, {true, true, false, false}},
      {0, 2, {true, true, true, false}},  {0, 3, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "band " << c.perturbed << ", layers " << c.layers);
    SetUp();
    const std::vector<float> base = Run(c.layers);
    for (int64_t i = 0; i < kT * kC; i += 5) State(c.perturbed)[i] += 0.5f;
    const std::vector<float> moved = Run(c.layers);
    for (int k = 0; k < kBands; ++k) {
      EXPECT_EQ(Band(base, k) != Band(moved, k), c.changed[k]) << "band " << k;
    }
  }
}

// Two 3-tap convolutions a layer: row r of G^(l) depends on rows r - 2l .. r + 2l of the
// initial states only, and on S within the same reach.
TEST_F(CoreTest, ReachAcrossStepsIsTwoRowsPerLayer) {
  constexpr int64_t kRow = 120;
  for (int layers : {1, 2, 9}) {
    for (bool perturb_linear : {false, true}) {
      SCOPED_TRACE(testing::Message() << "layers " << layers << (perturb_linear ? ", S" : ", G_1"));
      SetUp();
      const std::vector<float> base = Run(layers);
      if (perturb_linear) {
        for (int64_t i = 0; i < kW; ++i) linear_[kRow * kW + i] += 2.0f;
      } else {
        for (int64_t i = 0; i < kC; ++i) State(1)[kRow * kC + i] += 1.0f;
      }
      const std::vector<float> moved = Run(layers);
      const std::vector<bool> differ = RowsThatDiffer(base, moved, kW);
      // S enters first through the re-injection after layer 1; every later layer widens it.
      const int64_t reach = 2 * (perturb_linear ? layers - 1 : layers);
      for (int64_t r = 0; r < kT; ++r) {
        const bool inside = r >= kRow - reach && r <= kRow + reach;
        if (!inside) {
          EXPECT_FALSE(differ[r]) << "row " << r << " is out of reach";
        }
      }
      EXPECT_TRUE(differ[kRow - reach] || differ[kRow + reach]) << "the reach is " << reach;
      EXPECT_TRUE(differ[kRow]);
    }
  }
}

// With every message kernel of layer 1 zero, the merge is u = |N(k)|·b·s + t: bands 0 and 3 add
// the bias twice (b + b), bands 1 and 2 three times (b·3.0); then the residual and z_k.
TEST_F(CoreTest, MergeCountsTheBiasOncePerMessage) {
  std::vector<float> zero(3 * kC * kC, 0.0f);
  for (int k = 0; k < kBands; ++k) {
    for (int j = 0; j < kBands; ++j) {
      if (w_.core[0][k].message_kernel[j] != nullptr) w_.core[0][k].message_kernel[j] = zero.data();
    }
  }
  const std::vector<float> r = Run(1);
  for (int k = 0; k < kBands; ++k) {
    const CoreBandWeights& b = w_.core[0][k];
    for (int64_t t = 0; t < kT; ++t) {
      for (int64_t i = 0; i < kC; ++i) {
        const float bias = b.merge_bias[i];
        const float beta = NeighbourhoodSize(k) == 3 ? bias * 3.0f : bias + bias;
        const float zero_sum = 0.0f;
        const float u = (zero_sum + beta) * b.merge_scale[i] + b.merge_shift[i];
        const float g = std::max(0.0f, u + State(k)[t * kC + i]);
        const float z = std::max(0.0f, linear_[t * kW + k * kC + i] + linear_bias_[k * kC + i]);
        ASSERT_EQ(r[t * kW + k * kC + i], g + z) << "band " << k << " row " << t << " ch " << i;
      }
    }
  }
}

// The merge pass against its formula, element by element in the same rounding order, for two
// and three messages, with and without re-injection, writing into a wider array (as R).
TEST(MergeBandPass, FollowsTheMergeFormula) {
  constexpr int64_t kSteps = 3, kC = 8, kOutStride = 32, kLinearStride = 24;
  std::vector<float> m(3 * kSteps * kC), t(kC), sc(kC), b(kC), prev(kSteps * kC);
  std::vector<float> linear(kSteps * kLinearStride), c(kC);
  FillUniform(m.data(), m.size(), -1.0f, 1.0f, 1);
  FillUniform(t.data(), kC, -0.5f, 0.5f, 2);
  FillUniform(sc.data(), kC, 0.2f, 1.2f, 3);
  FillUniform(b.data(), kC, -0.3f, 0.3f, 4);
  FillUniform(prev.data(), prev.size(), 0.0f, 1.0f, 5);
  FillUniform(linear.data(), linear.size(), -1.0f, 1.0f, 6);
  FillUniform(c.data(), kC, -0.2f, 0.2f, 7);
  prev[5] = kNaN;
  alignas(16) const float three[4] = {3.0f, 3.0f, 3.0f, 3.0f};
  const float* messages[3] = {&m[0], &m[kSteps * kC], &m[2 * kSteps * kC]};
  for (int count : {2, 3}) {
    for (bool reinject : {false, true}) {
      for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
        SCOPED_TRACE(testing::Message() << count << " messages, re-injection " << reinject
                                        << (stores == Stores::kStreamed ? ", streamed" : ""));
        std::vector<float> out(kSteps * kOutStride, -5.0f);
        MergeBand(messages, count, t.data(), sc.data(), b.data(), three, prev.data(),
                  reinject ? linear.data() : nullptr, kLinearStride, c.data(), out.data(),
                  kOutStride, kSteps, kC, stores);
        for (int64_t r = 0; r < kSteps; ++r) {
          for (int64_t i = 0; i < kC; ++i) {
            const int64_t e = r * kC + i;
            float sum = messages[0][e] + messages[1][e];
            if (count == 3) sum = sum + messages[2][e];
            const float beta = count == 3 ? b[i] * 3.0f : b[i] + b[i];
            const float u = (sum + beta) * sc[i] + t[i];
            const float v = u + prev[e];
            float g = 0.0f > v ? 0.0f : v;
            if (reinject) {
              const float zs = linear[r * kLinearStride + i] + c[i];
              g = g + (0.0f > zs ? 0.0f : zs);
            }
            const float got = out[r * kOutStride + i];
            if (std::isnan(g)) {
              EXPECT_TRUE(std::isnan(got)) << r << ", " << i;
            } else {
              EXPECT_EQ(got, g) << r << ", " << i;
            }
          }
          for (int64_t i = kC; i < kOutStride; ++i) EXPECT_EQ(out[r * kOutStride + i], -5.0f);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The front end on the networks' own weights.

struct FrontEndOutputs {
  std::vector<float> s, states;  // S [T][4C]; the four states side by side, [T][4C]
};

// Writes the input block into the network's argument buffer, runs the front end and returns S
// and the initial band states from their places.
FrontEndOutputs RunFrontEndOn(XlaCompiledCpuFunction& net, const ConvNetworkDescription& d,
                              const ConvWeights& w, const std::vector<float>& input) {
  GraphRunOptions options = RunOptions();
  void** buffers = net.buffers();
  std::memcpy(buffers[d.input_buffer], input.data(), input.size() * sizeof(float));
  RunFrontEnd(d, w, &options, buffers);
  const int64_t t = d.core_steps(), wide = d.channels(), c = d.band_width;
  FrontEndOutputs o;
  o.s = Copy(ScratchAt(d, buffers, d.front.linear_out), t * wide);
  o.states.resize(t * wide);
  for (int k = 0; k < kBands; ++k) {
    const float* g = PlaceAt(buffers, d.front.initial_state[k]);
    for (int64_t r = 0; r < t; ++r) std::memcpy(&o.states[r * wide + k * c], g + r * c, c * 4);
  }
  return o;
}

// The linear path stacks the columns from its first stacked feature (6 in the first network, 12
// in the second) to the last. The features before it reach the band states through the
// convolutional path only and leave S unchanged in every bit; the first stacked feature of frame
// 4r + 2 changes row r of S and no other row.
TEST(FrontEndLinearPath, FeaturesBeforeTheStackedColumnsLeaveSUnchanged) {
  struct Case {
    const char* name;
    const ConvNetworkDescription& d;
    const ConvWeights& w;
    std::unique_ptr<XlaCompiledCpuFunction> net;
    int64_t first_stacked;
  };
  Case cases[] = {
      {"CNN1", cnn1_layout::kDescription, CNN1Weights(), std::make_unique<CNN1Network>(), 6},
      {"CNN2", cnn2_layout::kDescription, CNN2Weights(), std::make_unique<CNN2Network>(), 12}};
  constexpr int64_t kRow = 77;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t frames = c.d.input_frames, features = c.d.features;
    std::vector<float> x(frames * features);
    FillUniform(x.data(), x.size(), -1.0f, 1.0f, 31);
    const FrontEndOutputs base = RunFrontEndOn(*c.net, c.d, c.w, x);

    std::vector<float> before = x;
    for (int64_t f = 0; f < frames; ++f) {
      for (int64_t i = 0; i < c.first_stacked; ++i) before[f * features + i] = 3.0f;
    }
    const FrontEndOutputs before_out = RunFrontEndOn(*c.net, c.d, c.w, before);
    EXPECT_TRUE(SameBits(base.s.data(), before_out.s.data(), base.s.size()));
    EXPECT_NE(base.states, before_out.states) << "the convolutional path reads those features";

    std::vector<float> first = x;
    first[(4 * kRow + 2) * features + c.first_stacked] += 1.0f;
    const FrontEndOutputs first_out = RunFrontEndOn(*c.net, c.d, c.w, first);
    const std::vector<bool> differ = RowsThatDiffer(base.s, first_out.s, c.d.channels());
    for (int64_t r = 0; r < c.d.core_steps(); ++r) EXPECT_EQ(differ[r], r == kRow) << "row " << r;
  }
}

class FrontEndTest : public ::testing::Test {
 protected:
  const ConvNetworkDescription& d = cnn1_layout::kDescription;
  static constexpr int64_t kFrames = 1000, kF = 1030, kT = 250, kW = 256, kC = 64;

  FrontEndOutputs Run(const std::vector<float>& input) {
    return RunFrontEndOn(net_, d, CNN1Weights(), input);
  }

  std::vector<float> Input(uint32_t seed) {
    std::vector<float> x(kFrames * kF);
    FillUniform(x.data(), x.size(), -1.0f, 1.0f, seed);
    return x;
  }

  CNN1Network net_;
};

// Row r of the band states reads input frames 4r - 3 .. 4r + 9 (those in the block), through
// the mirror pad at both ends.
TEST_F(FrontEndTest, BandStateRowsReadTheirInputWindow) {
  const std::vector<float> x = Input(41);
  const FrontEndOutputs base = Run(x);
  for (int64_t frame : {int64_t{0}, int64_t{2}, int64_t{501}, kFrames - 1}) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    std::vector<float> moved = x;
    for (int64_t i = 0; i < kF; ++i) moved[frame * kF + i] += 0.75f;
    const FrontEndOutputs out = Run(moved);
    const std::vector<bool> differ = RowsThatDiffer(base.states, out.states, kW);
    for (int64_t r = 0; r < kT; ++r) {
      const bool window = frame >= 4 * r - 3 && frame <= 4 * r + 9;
      if (!window) {
        EXPECT_FALSE(differ[r]) << "row " << r;
      }
    }
    EXPECT_TRUE(differ[frame / 4]);
  }
}

// Both terms of a band state are rectified before they are added; NaN and -0.0 pass.
TEST(BandInitialisation, AddsTheRectifiedTermsIntoEachBand) {
  constexpr int64_t kSteps = 2, kC = 4, kW = 16;
  std::vector<float> y3(kSteps * kW), s(kSteps * kW), b(kW), sc(kW), t(kW), c(kW);
  FillUniform(y3.data(), y3.size(), -2.0f, 2.0f, 1);
  FillUniform(s.data(), s.size(), -2.0f, 2.0f, 2);
  FillUniform(b.data(), kW, -0.5f, 0.5f, 3);
  FillUniform(sc.data(), kW, 0.5f, 1.5f, 4);
  FillUniform(t.data(), kW, -0.5f, 0.5f, 5);
  FillUniform(c.data(), kW, -0.5f, 0.5f, 6);
  y3[5] = kNaN;
  s[9] = kNaN;
  s[20] = -0.0f;
  c[4] = 0.0f;  // row 1, channel 4: S + c = -0.0 + 0.0 = +0.0
  for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
    SCOPED_TRACE(stores == Stores::kStreamed ? "streamed" : "cached");
    std::vector<float> g(kBands * kSteps * kC, -7.0f);
    float* state[kBands];
    for (int k = 0; k < kBands; ++k) state[k] = &g[k * kSteps * kC];
    InitialiseBands(y3.data(), s.data(), ChannelAffine{b.data(), sc.data(), t.data(), 4}, c.data(),
                    kSteps, kC, state, stores);
    for (int64_t r = 0; r < kSteps; ++r) {
      for (int64_t o = 0; o < kW; ++o) {
        const int64_t e = r * kW + o;
        const float a = (y3[e] + b[o]) * sc[o] + t[o];
        const float a3 = 0.0f > a ? 0.0f : a;
        const float zs = s[e] + c[o];
        const float z = 0.0f > zs ? 0.0f : zs;
        const float expected = z + a3;
        const float got = state[o / kC][r * kC + o % kC];
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(got)) << r << "," << o;
        } else {
          EXPECT_EQ(got, expected) << r << "," << o;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The back end.

// The fused normalisation and mirror pad of four frames a, b, c, d gives c, b, a, a, b, c, d,
// d, c, b, each normalised from its source, in both constant layouts.
TEST(BackEndPasses, NormalisedMirrorPadRepeatsTheEdgeFrames) {
  constexpr int64_t kC = 8;
  std::vector<float> x(4 * kC), s(kC), t(kC), folded(2 * kC);
  FillUniform(x.data(), x.size(), -1.0f, 1.0f, 1);
  FillUniform(s.data(), kC, 0.5f, 2.0f, 2);
  FillUniform(t.data(), kC, -0.3f, 0.3f, 3);
  x[3] = kNaN;
  for (int64_t q = 0; q < kC / 4; ++q) {
    for (int l = 0; l < 4; ++l) {
      folded[8 * q + l] = s[4 * q + l];
      folded[8 * q + 4 + l] = t[4 * q + l];
    }
  }
  const int64_t source[10] = {2, 1, 0, 0, 1, 2, 3, 3, 2, 1};
  for (const ChannelAffine& a : {ChannelAffine{nullptr, s.data(), t.data(), 4},
                                 ChannelAffine{nullptr, folded.data(), folded.data() + 4, 8}}) {
    for (const Stores stores : {Stores::kCached, Stores::kStreamed}) {
      SCOPED_TRACE(stores == Stores::kStreamed ? "streamed" : "cached");
      std::vector<float> y(10 * kC, -9.0f);
      AffineReluMirrorPad3(x.data(), 4, kC, a, y.data(), stores);
      for (int p = 0; p < 10; ++p) {
        for (int64_t c = 0; c < kC; ++c) {
          const float v = x[source[p] * kC + c] * s[c] + t[c];
          const float expected = 0.0f > v ? 0.0f : v;
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(y[p * kC + c]));
          } else {
            EXPECT_EQ(y[p * kC + c], expected) << "frame " << p << " channel " << c;
          }
        }
      }
    }
  }
}

class BackEndTest : public ::testing::Test {
 protected:
  const ConvNetworkDescription& d = cnn1_layout::kDescription;
  static constexpr int64_t kT = 250, kW = 256, kFrames = 1000, kM = 6;

  // Writes R where the core leaves it and the input block, runs the back end, returns O.
  std::vector<float> Run(const std::vector<float>& r, const std::vector<float>& input) {
    GraphRunOptions options = RunOptions();
    void** buffers = net_.buffers();
    std::memcpy(ScratchAt(d, buffers, d.core.result), r.data(), r.size() * sizeof(float));
    std::memcpy(buffers[d.input_buffer], input.data(), input.size() * sizeof(float));
    RunBackEnd(d, CNN1Weights(), &options, buffers);
    EXPECT_EQ(net_.ResultBuffer(0), buffers[d.output_buffer]);
    return Copy(static_cast<const float*>(buffers[d.output_buffer]), kFrames * kM);
  }

  CNN1Network net_;
};

// Output frame 0 depends on R's row 0 alone; the last output frame on R's last two rows
// alone (the second up-convolution's last even frame reads both).
TEST_F(BackEndTest, EdgeOutputFramesReadOnlyTheEdgeRowsOfR) {
  std::vector<float> r(kT * kW), x(kFrames * 1030);
  FillUniform(r.data(), r.size(), 0.0f, 1.0f, 51);
  FillUniform(x.data(), x.size(), -1.0f, 1.0f, 52);
  const std::vector<float> base = Run(r, x);

  std::vector<float> inner = r;
  for (int64_t i = kW; i < (kT - 2) * kW; ++i) inner[i] += 0.5f;  // rows 1 .. T - 3
  const std::vector<float> inner_out = Run(inner, x);
  EXPECT_TRUE(SameBits(&base[0], &inner_out[0], kM)) << "frame 0";
  EXPECT_TRUE(SameBits(&base[(kFrames - 1) * kM], &inner_out[(kFrames - 1) * kM], kM)) << "last";
  EXPECT_FALSE(SameBits(&base[kM], &inner_out[kM], kM)) << "frame 1 reads R's row 1";

  std::vector<float> first = r;
  for (int64_t i = 0; i < kW; ++i) first[i] += 0.5f;
  EXPECT_FALSE(SameBits(&base[0], &Run(first, x)[0], kM));
  std::vector<float> penultimate = r;
  for (int64_t i = (kT - 2) * kW; i < (kT - 1) * kW; ++i) penultimate[i] += 0.5f;
  EXPECT_FALSE(SameBits(&base[(kFrames - 1) * kM], &Run(penultimate, x)[(kFrames - 1) * kM], kM));
}

// The output stage's limits: e = 0 gives the channel's top value, e = +inf its bottom value;
// NaN counts as the top. The first network adds input column 0 to channel 0 after D_0.
TEST(OutputStage, FirstNetworkLimitsAndResidual) {
  const ConvNetworkDescription& d = cnn1_layout::kDescription;
  const ConvWeights& w = CNN1Weights();
  const float ys[] = {1e30f, kInf, kNaN, -1e30f, -kInf, 200.0f, -200.0f};
  const bool top[] = {true, true, true, false, false, true, false};
  constexpr int64_t kFrames = 7, kM = 6;
  std::vector<float> y(kFrames * kM), x(kFrames * d.features, 0.0f), out(kFrames * kM);
  for (int64_t f = 0; f < kFrames; ++f) {
    for (int64_t c = 0; c < kM; ++c) y[f * kM + c] = ys[f];
    x[f * d.features] = 0.25f * static_cast<float>(f + 1);
    x[f * d.features + 1] = 1000.0f;  // other columns never enter directly
  }
  OutputStage(d, w, y.data(), x.data(), out.data(), kFrames);
  for (int64_t f = 0; f < kFrames; ++f) {
    for (int64_t c = 0; c < kM; ++c) {
      const float a = *w.scalar_output[c].scale, dd = *w.scalar_output[c].offset;
      float expected = top[f] ? a + dd : dd;
      if (c == 0) expected = top[f] ? (x[f * d.features] + dd) + a : x[f * d.features] + dd;
      EXPECT_EQ(out[f * kM + c], expected) << "y " << ys[f] << " channel " << c;
    }
  }
  // A NaN in column 0 reaches channel 0 only.
  x[0] = kNaN;
  OutputStage(d, w, y.data(), x.data(), out.data(), 1);
  EXPECT_TRUE(std::isnan(out[0]));
  for (int64_t c = 1; c < kM; ++c) EXPECT_FALSE(std::isnan(out[c]));
}

// The second network maps the logistic less 0.01: σ = 1 gives 0.99·A + D (the four-wide
// reciprocal within a few units in the last place), σ = 0 exactly (-0.01)·A + D in every channel.
TEST(OutputStage, SecondNetworkLimits) {
  const ConvNetworkDescription& d = cnn2_layout::kDescription;
  const ConvWeights& w = CNN2Weights();
  const float ys[] = {1e30f, kNaN, kInf, 200.0f, -1e30f, -kInf, -200.0f};
  const bool top[] = {true, true, true, true, false, false, false};
  constexpr int64_t kFrames = 7, kM = 71;
  std::vector<float> y(kFrames * kM), out(kFrames * kM, -123.0f);
  for (int64_t f = 0; f < kFrames; ++f) {
    for (int64_t c = 0; c < kM; ++c) y[f * kM + c] = ys[f];
  }
  OutputStage(d, w, y.data(), nullptr, out.data(), kFrames);
  for (int64_t f = 0; f < kFrames; ++f) {
    for (int64_t c = 0; c < kM; ++c) {
      const float a = w.output_scale[c], dd = w.output_offset[c];
      const float got = out[f * kM + c];
      if (top[f]) {
        const float expected = (1.0f + (-0.01f)) * a + dd;
        EXPECT_NEAR(got, expected, 4e-7f * (std::fabs(a) + std::fabs(dd))) << f << ", " << c;
      } else {
        EXPECT_EQ(got, (-0.01f) * a + dd) << "y " << ys[f] << " channel " << c;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole runs: nothing but the input decides the output.

template <typename Network>
std::vector<float> RunNetwork(Network& net, const std::vector<float>& input, int input_buffer,
                              size_t output_floats, float fill) {
  attach_intra_op_thread_pool(net.run_options(), &Pool().device);
  const BufferDescriptor* table = net.buffer_descriptors();
  for (uint64_t i = 0; i < 137; ++i) {
    if (table[i].kind() != BufferKind::Temporary) continue;
    float* p = static_cast<float*>(net.buffers()[i]);
    std::fill(p, p + table[i].size() / sizeof(float), fill);
  }
  std::memcpy(net.buffers()[input_buffer], input.data(), input.size() * sizeof(float));
  EXPECT_TRUE(net.RunCompiledGraph());
  const auto* out = static_cast<const float*>(net.ResultBuffer(0));
  return Copy(out, output_floats);
}

// Same input, same output bits, whatever the temporaries (scratch, output block, result slot)
// held and whatever ran before; every output value is written.
template <typename Network>
void ExpectRunsDependOnInputAlone(int input_buffer, int output_buffer, size_t input_floats,
                                  size_t output_floats) {
  Network net;
  std::vector<float> x(input_floats), other(input_floats);
  FillUniform(x.data(), x.size(), -1.0f, 1.0f, 61);
  FillUniform(other.data(), other.size(), -1.0f, 1.0f, 62);
  const std::vector<float> a = RunNetwork(net, x, input_buffer, output_floats, kNaN);
  EXPECT_EQ(net.ResultBuffer(0), net.buffers()[output_buffer]);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_FALSE(std::isnan(a[i])) << "output " << i;
  RunNetwork(net, other, input_buffer, output_floats, 1e30f);
  const std::vector<float> b = RunNetwork(net, x, input_buffer, output_floats, -3.5f);
  EXPECT_TRUE(SameBits(a.data(), b.data(), a.size()));
  Network fresh;
  const std::vector<float> c = RunNetwork(fresh, x, input_buffer, output_floats, 0.0f);
  EXPECT_TRUE(SameBits(a.data(), c.data(), a.size()));
}

TEST(ConvRuns, FirstNetworkDependsOnItsInputAlone) {
  ExpectRunsDependOnInputAlone<CNN1Network>(cnn1_buffers::kInput, cnn1_buffers::kOutput,
                                            1000 * 1030, 1000 * 6);
}

// The second network also uses its output buffer as working memory before the output stage.
TEST(ConvRuns, SecondNetworkDependsOnItsInputAlone) {
  ExpectRunsDependOnInputAlone<CNN2Network>(cnn2_buffers::kInput, cnn2_buffers::kOutput,
                                            800 * 1036, 800 * 71);
}

// The input block is only read, NaNs included, wherever the caller keeps it.
TEST(ConvRuns, FirstNetworkLeavesItsInputUntouched) {
  CNN1Network net;
  attach_intra_op_thread_pool(net.run_options(), &Pool().device);
  std::vector<float> x(1000 * 1030);
  FillUniform(x.data(), x.size(), -1.0f, 1.0f, 71);
  x[501 * 1030] = kNaN;
  x[501 * 1030 + 700] = kNaN;
  const std::vector<float> original = x;
  net.SetArgumentBuffer(0, x.data());
  ASSERT_TRUE(net.RunCompiledGraph());
  size_t first = x.size();
  for (size_t i = 0; i < x.size() && first == x.size(); ++i) {
    if (std::memcmp(&x[i], &original[i], sizeof(float)) != 0) first = i;
  }
  EXPECT_EQ(first, x.size()) << "first changed float at frame " << first / 1030 << ", feature "
                             << first % 1030;
}

}  // namespace
}  // namespace orlune
