// The embedded weight data: fixed constants bit for bit at their offsets, the constants derived
// from the output arrays, and (for generated weights) that every trained tensor and array holds
// values of a trained network's kind where the layout puts it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "networks/weights/weight_data.h"

namespace orlune {
namespace {

using weights::Cnn1Region;
using weights::Cnn2Region;
using weights::FfnnRegion;

uint32_t BitsAt(const unsigned char* region, std::size_t offset) {
  uint32_t bits;
  std::memcpy(&bits, region + offset, sizeof bits);
  return bits;
}
float FloatAt(const unsigned char* region, std::size_t offset) {
  float value;
  std::memcpy(&value, region + offset, sizeof value);
  return value;
}
uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct Constant {
  std::size_t offset;
  uint32_t bits;
  float value;  // the decimal the bits stand for; checked too, so a typo in either shows
  const char* role;
};

// The first network's 30 scalars (literal pool bytes 18,976 to 19,095). The second network
// reads the exponential's fourteen (18,980 to 19,032) from here as well.
const Constant kCnn1Scalars[] = {
    {18976, 0xBE1F5E77, -0.15563379f, "-b_0"},
    {18980, 0xC2AF999A, -87.8f, "exp lower bound"},
    {18984, 0x42B1999A, 88.8f, "exp upper bound"},
    {18988, 0x3FB8AA3B, 1.442695f, "log2 e"},
    {18992, 0x3F000000, 0.5f, "rounding addend"},
    {18996, 0xC2FE0000, -127.0f, "exponent min"},
    {19000, 0x42FE0000, 127.0f, "exponent max"},
    {19004, 0x3F318000, 0.693359375f, "C1"},
    {19008, 0xB95E8083, -0.00021219444f, "C2"},
    {19012, 0x39506967, 0.00019875691f, "p5"},
    {19016, 0x3AB743CE, 0.0013981999f, "p4"},
    {19020, 0x3C088908, 0.008333452f, "p3"},
    {19024, 0x3D2AA9C1, 0.041665796f, "p2"},
    {19028, 0x3E2AAAAA, 0.16666666f, "p1"},
    {19032, 0x3F800000, 1.0f, "one"},
    {19036, 0x404511D5, 3.0792134f, "A_0"},
    {19040, 0xBFEFDC97, -1.8739194f, "D_0"},
    {19044, 0xBD548B42, -0.05189062f, "-b_1"},
    {19048, 0x3F829CBC, 1.0204082f, "A_1 = A_4"},
    {19052, 0xBC272F05, -0.010204081f, "D_1 = D_4"},
    {19056, 0x3FCA7B8E, 1.5818956f, "-b_2"},
    {19060, 0x43990FAC, 306.12244f, "A_2"},
    {19064, 0xC043EB19, -3.0612242f, "D_2"},
    {19068, 0x3F1F5569, 0.622397f, "-b_3"},
    {19072, 0x415B7E1D, 13.718289f, "A_3"},
    {19076, 0x4026B074, 2.6045198f, "D_3"},
    {19080, 0x3D09258E, 0.03348308f, "-b_4"},
    {19084, 0xBC272F7D, -0.010204193f, "-b_5"},
    {19088, 0x4126F8B6, 10.43572f, "A_5"},
    {19092, 0xC01A072A, -2.4066873f, "D_5"},
};

TEST(WeightData, FirstNetworkLiteralPoolConstants) {
  const unsigned char* r = Cnn1Region();
  for (const Constant& c : kCnn1Scalars) {
    EXPECT_EQ(BitsOf(c.value), c.bits) << c.role << " (the test's own table)";
    EXPECT_EQ(BitsAt(r, c.offset), c.bits) << c.role << " at " << c.offset;
  }
  // The merge factor 3.0: four lanes at 2,560; one lane and twelve zero bytes at 18,448.
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(BitsAt(r, 2560 + 4 * lane), 0x40400000u);
  EXPECT_EQ(BitsAt(r, 18448), 0x40400000u);
  for (std::size_t at = 18452; at < 18464; ++at) EXPECT_EQ(r[at], 0) << at;
  // The pool's last 8 bytes are zero; the input kernel starts right behind them.
  for (std::size_t at = 19096; at < 19104; ++at) EXPECT_EQ(r[at], 0) << at;
}

TEST(WeightData, SecondNetworkConstantsSection) {
  const unsigned char* r = Cnn2Region();
  const uint32_t vectors[16] = {0x80000000, 0xC2AF999A, 0x42B1999A, 0x3FB8AA3B,
                                0x3F000000, 0xC2FE0000, 0x42FE0000, 0xBF318000,
                                0x395E8083, 0x39506967, 0x3AB743CE, 0x3C088908,
                                0x3D2AA9C1, 0x3E2AAAAA, 0x3F800000, 0xBC23D70A};
  EXPECT_EQ(BitsOf(-0.01f), vectors[15]);
  EXPECT_EQ(BitsOf(-0.693359375f), vectors[7]);
  EXPECT_EQ(BitsOf(0.00021219444f), vectors[8]);
  for (int v = 0; v < 16; ++v) {
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_EQ(BitsAt(r, 16 * v + 4 * lane), vectors[v]) << "vector " << v << " lane " << lane;
    }
  }
}

// Output arrays D, A and b of the second network, 72 floats each.
constexpr std::size_t kD = 179379488, kA = 179379776, kB = 179380064;

TEST(WeightData, SecondNetworkFoldedOutputConstantsFollowTheArrays) {
  const unsigned char* r = Cnn2Region();
  auto d = [&](int c) { return FloatAt(r, kD + 4 * c); };
  auto a = [&](int c) { return FloatAt(r, kA + 4 * c); };
  auto b = [&](int c) { return FloatAt(r, kB + 4 * c); };
  // Channels 68 to 70 share one scale and offset, which is what lets one pair serve them.
  for (int c : {69, 70}) {
    EXPECT_EQ(BitsOf(a(c)), BitsOf(a(68))) << c;
    EXPECT_EQ(BitsOf(d(c)), BitsOf(d(68))) << c;
  }
  const float scaled = -0.01f * a(68);
  const float folded_offset = d(68) + scaled;
  EXPECT_EQ(BitsAt(r, 256), BitsOf(-b(68)));
  EXPECT_EQ(BitsAt(r, 260), BitsOf(a(68)));
  EXPECT_EQ(BitsAt(r, 264), BitsOf(folded_offset));
  EXPECT_EQ(BitsAt(r, 268), BitsOf(-b(69)));
  EXPECT_EQ(BitsAt(r, 272), BitsOf(-b(70)));
  for (std::size_t at = 276; at < 288; ++at) EXPECT_EQ(r[at], 0) << at;
  // Entry 71 of each array is zero; b's is the region's last value.
  EXPECT_EQ(BitsAt(r, kD + 4 * 71), 0u);
  EXPECT_EQ(BitsAt(r, kA + 4 * 71), 0u);
  EXPECT_EQ(BitsAt(r, kB + 4 * 71), 0u);
  EXPECT_EQ(kB + 4 * 71 + 4, weights::kCnn2Bytes);
}

TEST(WeightData, RegionsAreBackToBackAndAligned) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(weights::Data()) % 64, 0u);
  EXPECT_EQ(FfnnRegion(), weights::Data());
  EXPECT_EQ(Cnn1Region(), weights::Data() + 48836608);
  EXPECT_EQ(Cnn2Region(), weights::Data() + 48836608 + 28076192);
}

#ifdef NV_WEIGHTS_GENERATED

struct Moments {
  double mean, stddev, max_abs;
};
Moments MomentsOf(const unsigned char* region, std::size_t offset, std::size_t count) {
  const float* p = weights::FloatsAt(region, offset);
  double sum = 0, sum2 = 0, max_abs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += p[i];
    sum2 += double{p[i]} * p[i];
    max_abs = std::fmax(max_abs, std::fabs(p[i]));
  }
  const double mean = sum / count;
  return {mean, std::sqrt(std::fmax(0.0, sum2 / count - mean * mean)), max_abs};
}

struct TensorCase {
  const char* name;
  int region;  // 0 feed-forward, 1 first, 2 second convolutional network
  std::size_t offset;
  std::size_t taps, in, out;
};
const unsigned char* RegionOf(int region) {
  return region == 0 ? FfnnRegion() : region == 1 ? Cnn1Region() : Cnn2Region();
}

// Every kernel and matrix as the layout places it; the fan-in is taps · inputs.
std::vector<TensorCase> TensorCases() {
  std::vector<TensorCase> cases = {
      {"ffnn W2", 0, 0, 1, 2048, 2048},
      {"ffnn W3", 0, 16777216, 1, 2048, 2048},
      {"ffnn W4", 0, 33554432, 1, 2048, 1024},
      {"ffnn W1", 0, 41943040, 1, 838, 2048},
      {"cnn1 input kernel", 1, 19104, 7, 1030, 512},
      {"cnn1 stacking weight", 1, 14785184, 1, 4096, 256},
      {"cnn1 first down kernel", 1, 18979488, 3, 512, 256},
      {"cnn1 second down kernel", 1, 20552352, 3, 256, 256},
      {"cnn1 first up kernel", 1, 21338784, 3, 256, 128},
      {"cnn1 second up kernel", 1, 21732000, 3, 128, 64},
      {"cnn1 output kernel", 1, 28023456, 7, 64, 6},
      {"cnn2 input kernel", 2, 288, 7, 1036, 1024},
      {"cnn2 stacking weight", 2, 29704480, 1, 4096, 1024},
      {"cnn2 first down kernel", 2, 46481696, 3, 1024, 1024},
      {"cnn2 second down kernel", 2, 59064608, 3, 1024, 1024},
      {"cnn2 first up kernel", 2, 71647520, 3, 1024, 512},
      {"cnn2 second up kernel", 2, 77938976, 3, 512, 256},
      {"cnn2 output kernel", 2, 178602272, 7, 256, 71},
  };
  for (std::size_t n = 0; n < 126; ++n) {
    cases.push_back({"cnn1 core kernel", 1, 21830304 + 49152 * n, 3, 64, 64});
    cases.push_back({"cnn2 core kernel", 2, 79511840 + 786432 * n, 3, 256, 256});
  }
  return cases;
}

// Zero-mean with a standard deviation of the order of 1 / sqrt(fan-in): a tensor that is zero,
// uniform noise of a fixed width, or one shifted onto its neighbour's place would fall outside.
TEST(WeightData, GeneratedTensorsAreFanInScaled) {
  for (const TensorCase& t : TensorCases()) {
    const std::size_t count = t.taps * t.in * t.out;
    const Moments m = MomentsOf(RegionOf(t.region), t.offset, count);
    const double normalised = m.stddev * std::sqrt(double(t.taps * t.in));
    SCOPED_TRACE(std::string(t.name) + " at " + std::to_string(t.offset));
    EXPECT_GT(normalised, 0.3);
    EXPECT_LT(normalised, 3.0);
    EXPECT_LT(std::fabs(m.mean), 0.1 * m.stddev);
    EXPECT_LT(m.max_abs, 6 * m.stddev);
  }
  // The Reading-the-weight-data edges: the last core kernel ends where the output kernel begins.
  EXPECT_EQ(21830304u + 126u * 49152u, 28023456u);
  EXPECT_EQ(79511840u + 126u * 786432u, 178602272u);
}

enum class Values { kScale, kSmall };  // scales around 1; shifts, biases, offsets near 0

void ExpectArray(const unsigned char* region, std::size_t offset, std::size_t count, Values kind,
                 std::size_t stride = 1) {
  const float* p = weights::FloatsAt(region, offset);
  bool any_negative = false, any_nonzero = false;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = p[i * stride];
    if (kind == Values::kScale) {
      ASSERT_TRUE(v > 0.1f && v < 4.0f) << "scale " << v << " at " << offset << " + " << i;
    } else {
      ASSERT_TRUE(std::fabs(v) < 1.0f) << "value " << v << " at " << offset << " + " << i;
    }
    any_negative |= v < 0;
    any_nonzero |= v != 0;
  }
  if (kind == Values::kSmall) {
    EXPECT_TRUE(any_negative && any_nonzero) << "array at " << offset;
  }
}

// Per-channel arrays where the layout puts them: scales around 1, shifts and biases small and of
// both signs. Swapped or shifted arrays, or zero ones, fail.
TEST(WeightData, GeneratedPerChannelArraysArePlaced) {
  const unsigned char* f = FfnnRegion();
  ExpectArray(f, 48807936, 2048, Values::kSmall);
  ExpectArray(f, 48816128, 2048, Values::kSmall);
  ExpectArray(f, 48824320, 2048, Values::kSmall);
  ExpectArray(f, 48832512, 1024, Values::kSmall);

  const unsigned char* r1 = Cnn1Region();
  for (std::size_t base : {28034208u, 28040352u, 28043424u}) {  // t, s, b of the front end
    const std::size_t channels = base == 28034208u ? 512 : 256;
    ExpectArray(r1, base, channels, Values::kSmall);
    ExpectArray(r1, base + 4 * channels, channels, Values::kScale);
    ExpectArray(r1, base + 8 * channels, channels, Values::kSmall);
  }
  ExpectArray(r1, 28051872, 256, Values::kSmall);  // c
  std::vector<std::size_t> merges;
  for (std::size_t i = 0; i < 7; ++i) merges.push_back(28046496 + 768 * i);
  for (std::size_t i = 0; i < 29; ++i) merges.push_back(28052896 + 768 * i);
  for (std::size_t m : merges) {
    ExpectArray(r1, m, 64, Values::kSmall);
    ExpectArray(r1, m + 256, 64, Values::kScale);
    ExpectArray(r1, m + 512, 64, Values::kSmall);
  }
  ExpectArray(r1, 28075168, 128, Values::kSmall);  // t_u1
  ExpectArray(r1, 28075680, 128, Values::kScale);  // s_u1, the region's last array
  EXPECT_EQ(28075680u + 4 * 127 + 4, weights::kCnn1Bytes);
  // Folded blocks: chunks of four scales then four shifts, in the literal pool.
  std::vector<std::size_t> blocks;
  for (std::size_t i = 0; i < 5; ++i) blocks.push_back(512 * i);
  for (std::size_t i = 0; i < 31; ++i) blocks.push_back(2576 + 512 * i);
  blocks.push_back(18464);  // s_u2, t_u2 of the back end
  for (std::size_t b : blocks) {
    for (std::size_t q = 0; q < 16; ++q) {
      ExpectArray(r1, b + 32 * q, 4, Values::kScale);
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const float shift = FloatAt(r1, b + 32 * q + 16 + 4 * lane);
        ASSERT_LT(std::fabs(shift), 1.0f) << "block at " << b;
      }
    }
  }

  const unsigned char* r2 = Cnn2Region();
  for (std::size_t base : {179111200u, 179123488u, 179135776u}) {
    ExpectArray(r2, base, 1024, Values::kSmall);
    ExpectArray(r2, base + 4096, 1024, Values::kScale);
    ExpectArray(r2, base + 8192, 1024, Values::kSmall);
  }
  ExpectArray(r2, 179203360, 1024, Values::kSmall);  // c
  std::vector<std::size_t> triples;
  for (std::size_t i = 0; i < 18; ++i) triples.push_back(179148064 + 3072 * i);
  for (std::size_t i = 0; i < 54; ++i) triples.push_back(179207456 + 3072 * i);
  for (std::size_t t : triples) {
    ExpectArray(r2, t, 256, Values::kSmall);
    ExpectArray(r2, t + 1024, 256, Values::kScale);
    ExpectArray(r2, t + 2048, 256, Values::kSmall);
  }
  ExpectArray(r2, 179373344, 512, Values::kSmall);  // t_u1
  ExpectArray(r2, 179375392, 512, Values::kScale);  // s_u1
  ExpectArray(r2, 179377440, 256, Values::kSmall);  // t_u2
  ExpectArray(r2, 179378464, 256, Values::kScale);  // s_u2
  ExpectArray(r2, kD, 71, Values::kSmall);
  ExpectArray(r2, kA, 71, Values::kScale);
  ExpectArray(r2, kB, 71, Values::kSmall);
}

#else

TEST(WeightData, GeneratedStatistics) {
  GTEST_SKIP() << "a weight file is embedded: the generated weights' statistics do not apply";
}

#endif  // NV_WEIGHTS_GENERATED

}  // namespace
}  // namespace orlune
