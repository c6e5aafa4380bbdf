// The three weight regions described as data: each region is a list of entries in storage order
// (fixed constants, kernels, per-channel arrays, folded blocks, triples), and every trained entry
// names a role whose distribution lives in one table (weight_gains.h). The generator interprets
// these tables; nothing here is code per tensor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "networks/weights/generator/weight_gains.h"

namespace orlune::weight_generator {

enum class Kind : uint8_t {
  kValues,          // fixed floats, given as bit patterns
  kZeros,           // zero floats
  kTensor,          // [taps][in][out] kernel or [in][out] matrix (taps 1), normal with fan-in taps·in
  kArray,           // one trained per-channel array
  kFoldedNorm,      // 64 scales and 64 shifts interleaved: chunks of 4 scales then 4 shifts
  kNormTriple,      // shift, scale, bias of a core first-convolution normalisation
  kMergeTriple,     // shift, scale, bias of a core merge
  kOutputArray,     // 72 floats: channels 0..70, entry 71 zero; channels 69, 70 copy 68
  kFoldedOutput,    // -b_68, A', D', -b_69, -b_70, 0, 0, 0 derived from the output arrays
};

struct Entry {
  Kind kind;
  Role role;            // kTensor, kArray, kOutputArray: the distribution
  int32_t repeat;       // consecutive entries of the same shape
  int32_t taps, in, out;  // kTensor shape; kArray and the per-channel kinds: out = channels
  int32_t buffer;       // kTensor: Constant buffer number of the first one (-1 otherwise)
  int32_t layer, band;  // core blocks and triples: which parameter set (0 otherwise)
  const uint32_t* bits;  // kValues
};

constexpr Entry Values(const uint32_t* bits, int32_t count) {
  return {Kind::kValues, Role::kNone, 1, 1, 1, count, -1, 0, 0, bits};
}
constexpr Entry Zeros(int32_t count) {
  return {Kind::kZeros, Role::kNone, 1, 1, 1, count, -1, 0, 0, nullptr};
}
constexpr Entry Tensor(int32_t buffer, int32_t taps, int32_t in, int32_t out, Role role,
                       int32_t repeat = 1) {
  return {Kind::kTensor, role, repeat, taps, in, out, buffer, 0, 0, nullptr};
}
constexpr Entry Array(int32_t channels, Role role) {
  return {Kind::kArray, role, 1, 1, 1, channels, -1, 0, 0, nullptr};
}
constexpr Entry Folded(int32_t layer, int32_t band) {
  return {Kind::kFoldedNorm, Role::kNone, 1, 1, 1, 64, -1, layer, band, nullptr};
}
// Layer 0 marks the back end's block (scale s_u2, shift t_u2).
constexpr Entry FoldedBackEnd() { return {Kind::kFoldedNorm, Role::kNone, 1, 1, 1, 64, -1, 0, -1, nullptr}; }
constexpr Entry Norm(int32_t channels, int32_t layer, int32_t band) {
  return {Kind::kNormTriple, Role::kNone, 1, 1, 1, channels, -1, layer, band, nullptr};
}
constexpr Entry Merge(int32_t channels, int32_t layer, int32_t band) {
  return {Kind::kMergeTriple, Role::kNone, 1, 1, 1, channels, -1, layer, band, nullptr};
}
constexpr Entry OutputArray(Role role) {
  return {Kind::kOutputArray, role, 1, 1, 1, 72, -1, 0, 0, nullptr};
}
constexpr Entry FoldedOutput() {
  return {Kind::kFoldedOutput, Role::kNone, 1, 1, 1, 8, -1, 0, 0, nullptr};
}

// Floats one entry occupies.
constexpr int64_t EntryFloats(const Entry& e) {
  switch (e.kind) {
    case Kind::kTensor: return int64_t{e.repeat} * e.taps * e.in * e.out;
    case Kind::kFoldedNorm: return 2 * int64_t{e.out};
    case Kind::kNormTriple:
    case Kind::kMergeTriple: return 3 * int64_t{e.out};
    default: return int64_t{e.repeat} * e.out;
  }
}

template <std::size_t N>
constexpr int64_t RegionBytes(const Entry (&entries)[N]) {
  int64_t floats = 0;
  for (const Entry& e : entries) floats += EntryFloats(e);
  return 4 * floats;
}

// ---- Fixed constants -------------------------------------------------------------------------

// The clamped exponential's fourteen scalars, in the order the first network's literal pool and
// the output stages read them.
inline constexpr uint32_t kExpLowerBound = 0xC2AF999A;  // -87.8
inline constexpr uint32_t kExpUpperBound = 0x42B1999A;  // 88.8
inline constexpr uint32_t kExpLog2e = 0x3FB8AA3B;       // 1.442695
inline constexpr uint32_t kHalf = 0x3F000000;           // 0.5
inline constexpr uint32_t kExponentMin = 0xC2FE0000;    // -127
inline constexpr uint32_t kExponentMax = 0x42FE0000;    // 127
inline constexpr uint32_t kLn2High = 0x3F318000;        // C1 = 0.693359375
inline constexpr uint32_t kLn2Low = 0xB95E8083;         // C2 = -2.1219444e-4
inline constexpr uint32_t kP5 = 0x39506967;
inline constexpr uint32_t kP4 = 0x3AB743CE;
inline constexpr uint32_t kP3 = 0x3C088908;
inline constexpr uint32_t kP2 = 0x3D2AA9C1;
inline constexpr uint32_t kP1 = 0x3E2AAAAA;
inline constexpr uint32_t kOne = 0x3F800000;
inline constexpr uint32_t kThree = 0x40400000;
inline constexpr uint32_t kMinusZero = 0x80000000;
inline constexpr uint32_t kMinusOneHundredth = 0xBC23D70A;  // nearest float to -0.01

// The first network's output triples as stored (-b_c, A_c, D_c); channel 4 shares A_1, D_1.
// Bit patterns of the shortest decimals that name them.
inline constexpr uint32_t kMinusB0 = 0xBE1F5E77;  // -0.15563379
inline constexpr uint32_t kA0 = 0x404511D5;       // 3.0792134
inline constexpr uint32_t kD0 = 0xBFEFDC97;       // -1.8739194
inline constexpr uint32_t kMinusB1 = 0xBD548B42;  // -0.05189062
inline constexpr uint32_t kA1 = 0x3F829CBC;       // 1.0204082
inline constexpr uint32_t kD1 = 0xBC272F05;       // -0.010204081
inline constexpr uint32_t kMinusB2 = 0x3FCA7B8E;  // 1.5818956
inline constexpr uint32_t kA2 = 0x43990FAC;       // 306.12244
inline constexpr uint32_t kD2 = 0xC043EB19;       // -3.0612242
inline constexpr uint32_t kMinusB3 = 0x3F1F5569;  // 0.622397
inline constexpr uint32_t kA3 = 0x415B7E1D;       // 13.718289
inline constexpr uint32_t kD3 = 0x4026B074;       // 2.6045198
inline constexpr uint32_t kMinusB4 = 0x3D09258E;  // 0.03348308
inline constexpr uint32_t kMinusB5 = 0xBC272F7D;  // -0.010204193
inline constexpr uint32_t kA5 = 0x4126F8B6;       // 10.43572
inline constexpr uint32_t kD5 = 0xC01A072A;       // -2.4066873

inline constexpr uint32_t kFourThrees[4] = {kThree, kThree, kThree, kThree};
inline constexpr uint32_t kThreeAndZeros[4] = {kThree, 0, 0, 0};

// Literal pool bytes 18,976 to 19,095.
inline constexpr uint32_t kCnn1Scalars[30] = {
    kMinusB0, kExpLowerBound, kExpUpperBound, kExpLog2e, kHalf, kExponentMin, kExponentMax,
    kLn2High, kLn2Low, kP5, kP4, kP3, kP2, kP1, kOne,
    kA0, kD0, kMinusB1, kA1, kD1, kMinusB2, kA2, kD2, kMinusB3, kA3, kD3, kMinusB4,
    kMinusB5, kA5, kD5};

// The second network's sixteen four-lane constants, one value per vector.
inline constexpr uint32_t kCnn2VectorValues[16] = {
    kMinusZero, kExpLowerBound, kExpUpperBound, kExpLog2e, kHalf, kExponentMin, kExponentMax,
    kLn2High ^ 0x80000000u, kLn2Low ^ 0x80000000u, kP5, kP4, kP3, kP2, kP1, kOne,
    kMinusOneHundredth};

template <std::size_t N>
struct Broadcast4 {
  uint32_t lanes[4 * N];
  constexpr explicit Broadcast4(const uint32_t (&values)[N]) : lanes() {
    for (std::size_t i = 0; i < 4 * N; ++i) lanes[i] = values[i / 4];
  }
};
inline constexpr Broadcast4<16> kCnn2Vectors(kCnn2VectorValues);

// ---- The core's weight map (both convolutional networks) --------------------------------------

// Per layer and band: the first-convolution kernel's buffer, the message kernels' buffers by
// source band (-1 where the band is not a neighbour), and where the parameter set's per-channel
// data lies in each network. The region tables below list the same data in storage order; the
// generator checks that both readings agree.
struct CoreSet {
  int32_t layer, band;
  int32_t first_conv;
  int32_t message[4];
  int64_t cnn1_norm;   // folded block, bytes into the first network's region
  int64_t cnn1_merge;  // merge triple
  int64_t cnn2_norm;   // normalisation triple, bytes into the second network's region
  int64_t cnn2_merge;
};

inline constexpr CoreSet kCoreMap[36] = {
    {1, 0, 25, {38, 37, -1, -1}, 512, 28049568, 179151136, 179181856},
    {1, 1, 15, {26, 24, 23, -1}, 2048, 28048800, 179163424, 179178784},
    {1, 2, 9, {-1, 16, 14, 13}, 1024, 28047264, 179154208, 179166496},
    {1, 3, 7, {-1, -1, 10, 8}, 0, 28046496, 179148064, 179157280},
    {2, 0, 39, {52, 51, -1, -1}, 3600, 28052896, 179184928, 179207456},
    {2, 1, 27, {40, 36, 35, -1}, 4112, 28051104, 179188000, 179200288},
    {2, 2, 17, {-1, 28, 22, 21}, 2576, 28050336, 179169568, 179191072},
    {2, 3, 11, {-1, -1, 18, 12}, 1536, 28048032, 179160352, 179172640},
    {3, 0, 53, {66, 65, -1, -1}, 5648, 28069792, 179210528, 179351840},
    {3, 1, 41, {54, 50, 49, -1}, 6160, 28064416, 179213600, 179330336},
    {3, 2, 29, {-1, 42, 34, 33}, 4624, 28059040, 179194144, 179308832},
    {3, 3, 19, {-1, -1, 30, 20}, 3088, 28053664, 179175712, 179287328},
    {4, 0, 67, {80, 79, -1, -1}, 6672, 28070560, 179216672, 179354912},
    {4, 1, 55, {68, 64, 63, -1}, 7184, 28065184, 179219744, 179333408},
    {4, 2, 43, {-1, 56, 48, 47}, 8208, 28059808, 179225888, 179311904},
    {4, 3, 31, {-1, -1, 44, 32}, 5136, 28054432, 179197216, 179290400},
    {5, 0, 81, {94, 93, -1, -1}, 7696, 28071328, 179222816, 179357984},
    {5, 1, 69, {82, 78, 77, -1}, 8720, 28065952, 179228960, 179336480},
    {5, 2, 57, {-1, 70, 62, 61}, 9744, 28060576, 179235104, 179314976},
    {5, 3, 45, {-1, -1, 58, 46}, 11280, 28055200, 179244320, 179293472},
    {6, 0, 95, {108, 107, -1, -1}, 9232, 28072096, 179232032, 179361056},
    {6, 1, 83, {96, 92, 91, -1}, 10256, 28066720, 179238176, 179339552},
    {6, 2, 71, {-1, 84, 76, 75}, 11792, 28061344, 179247392, 179318048},
    {6, 3, 59, {-1, -1, 72, 60}, 13328, 28055968, 179256608, 179296544},
    {7, 0, 109, {120, 119, -1, -1}, 10768, 28072864, 179241248, 179364128},
    {7, 1, 97, {110, 106, 105, -1}, 12304, 28067488, 179250464, 179342624},
    {7, 2, 85, {-1, 98, 90, 89}, 13840, 28062112, 179259680, 179321120},
    {7, 3, 73, {-1, -1, 86, 74}, 15376, 28056736, 179268896, 179299616},
    {8, 0, 121, {128, 127, -1, -1}, 12816, 28073632, 179253536, 179367200},
    {8, 1, 111, {122, 118, 117, -1}, 14352, 28068256, 179262752, 179345696},
    {8, 2, 99, {-1, 112, 104, 103}, 15888, 28062880, 179271968, 179324192},
    {8, 3, 87, {-1, -1, 100, 88}, 16912, 28057504, 179278112, 179302688},
    {9, 0, 129, {132, 131, -1, -1}, 14864, 28074400, 179265824, 179370272},
    {9, 1, 123, {130, 126, 125, -1}, 16400, 28069024, 179275040, 179348768},
    {9, 2, 113, {-1, 124, 116, 115}, 17424, 28063648, 179281184, 179327264},
    {9, 3, 101, {-1, -1, 114, 102}, 17936, 28058272, 179284256, 179305760},
};

// ---- Feed-forward network: W2, W3, W4, W1, b1..b4 ---------------------------------------------

inline constexpr Entry kFfnnLayout[] = {
    Tensor(0, 1, 2048, 2048, Role::kFfnnHiddenMatrix),  // W2
    Tensor(1, 1, 2048, 2048, Role::kFfnnHiddenMatrix),  // W3
    Tensor(2, 1, 2048, 1024, Role::kFfnnHiddenMatrix),  // W4
    Tensor(3, 1, 838, 2048, Role::kFfnnInputMatrix),    // W1
    Array(2048, Role::kFfnnBias),                       // b1
    Array(2048, Role::kFfnnBias),                       // b2
    Array(2048, Role::kFfnnBias),                       // b3
    Array(1024, Role::kFfnnBias),                       // b4
};

// ---- First convolutional network ---------------------------------------------------------------

inline constexpr Entry kCnn1Layout[] = {
    // Literal pool.
    Folded(1, 3), Folded(1, 0), Folded(1, 2), Folded(2, 3), Folded(1, 1),
    Values(kFourThrees, 4),
    Folded(2, 2), Folded(3, 3), Folded(2, 0), Folded(2, 1), Folded(3, 2), Folded(4, 3),
    Folded(3, 0), Folded(3, 1), Folded(4, 0), Folded(4, 1), Folded(5, 0), Folded(4, 2),
    Folded(5, 1), Folded(6, 0), Folded(5, 2), Folded(6, 1), Folded(7, 0), Folded(5, 3),
    Folded(6, 2), Folded(7, 1), Folded(8, 0), Folded(6, 3), Folded(7, 2), Folded(8, 1),
    Folded(9, 0), Folded(7, 3), Folded(8, 2), Folded(9, 1), Folded(8, 3), Folded(9, 2),
    Folded(9, 3),
    Values(kThreeAndZeros, 4),
    FoldedBackEnd(),
    Values(kCnn1Scalars, 30),
    Zeros(2),
    // Kernels, buffers 0, 1, 3 to 132, 134.
    Tensor(0, 7, 1030, 512, Role::kInputKernel),
    Tensor(1, 1, 4096, 256, Role::kStackingWeight),
    Tensor(3, 3, 512, 256, Role::kDownKernel),
    Tensor(4, 3, 256, 256, Role::kDownKernel),
    Tensor(5, 3, 256, 128, Role::kUpKernelFromCore),
    Tensor(6, 3, 128, 64, Role::kUpKernel),
    Tensor(7, 3, 64, 64, Role::kCoreKernel, 126),
    Tensor(134, 7, 64, 6, Role::kOutputKernel),
    // Per-channel arrays.
    Array(512, Role::kFrontShift), Array(512, Role::kFrontScale), Array(512, Role::kFrontBias),
    Array(256, Role::kFrontShift), Array(256, Role::kFrontScale), Array(256, Role::kFrontBias),
    Array(256, Role::kFrontShift), Array(256, Role::kFrontScale), Array(256, Role::kFrontBias),
    Merge(64, 1, 3), Merge(64, 1, 2), Merge(64, 2, 3), Merge(64, 1, 1), Merge(64, 1, 0),
    Merge(64, 2, 2), Merge(64, 2, 1),
    Array(256, Role::kLinearBias),
    Merge(64, 2, 0),
    Merge(64, 3, 3), Merge(64, 4, 3), Merge(64, 5, 3), Merge(64, 6, 3), Merge(64, 7, 3),
    Merge(64, 8, 3), Merge(64, 9, 3),
    Merge(64, 3, 2), Merge(64, 4, 2), Merge(64, 5, 2), Merge(64, 6, 2), Merge(64, 7, 2),
    Merge(64, 8, 2), Merge(64, 9, 2),
    Merge(64, 3, 1), Merge(64, 4, 1), Merge(64, 5, 1), Merge(64, 6, 1), Merge(64, 7, 1),
    Merge(64, 8, 1), Merge(64, 9, 1),
    Merge(64, 3, 0), Merge(64, 4, 0), Merge(64, 5, 0), Merge(64, 6, 0), Merge(64, 7, 0),
    Merge(64, 8, 0), Merge(64, 9, 0),
    Array(128, Role::kBackShift), Array(128, Role::kBackScale),
};

// ---- Second convolutional network --------------------------------------------------------------

inline constexpr Entry kCnn2Layout[] = {
    // Constants section.
    Values(kCnn2Vectors.lanes, 64),
    FoldedOutput(),
    // Kernels, buffers 0 to 4, 6 to 133.
    Tensor(0, 7, 1036, 1024, Role::kInputKernel),
    Tensor(1, 1, 4096, 1024, Role::kStackingWeight),
    Tensor(2, 3, 1024, 1024, Role::kDownKernel),
    Tensor(3, 3, 1024, 1024, Role::kDownKernel),
    Tensor(4, 3, 1024, 512, Role::kUpKernelFromCore),
    Tensor(6, 3, 512, 256, Role::kUpKernel),
    Tensor(7, 3, 256, 256, Role::kCoreKernel, 126),
    Tensor(133, 7, 256, 71, Role::kOutputKernel),
    // Per-channel arrays.
    Array(1024, Role::kFrontShift), Array(1024, Role::kFrontScale), Array(1024, Role::kFrontBias),
    Array(1024, Role::kFrontShift), Array(1024, Role::kFrontScale), Array(1024, Role::kFrontBias),
    Array(1024, Role::kFrontShift), Array(1024, Role::kFrontScale), Array(1024, Role::kFrontBias),
    Norm(256, 1, 3), Norm(256, 1, 0), Norm(256, 1, 2), Merge(256, 1, 3), Norm(256, 2, 3),
    Norm(256, 1, 1), Merge(256, 1, 2), Norm(256, 2, 2), Merge(256, 2, 3), Norm(256, 3, 3),
    Merge(256, 1, 1), Merge(256, 1, 0), Norm(256, 2, 0), Norm(256, 2, 1), Merge(256, 2, 2),
    Norm(256, 3, 2), Norm(256, 4, 3), Merge(256, 2, 1),
    Array(1024, Role::kLinearBias),
    Merge(256, 2, 0),
    Norm(256, 3, 0), Norm(256, 3, 1), Norm(256, 4, 0), Norm(256, 4, 1), Norm(256, 5, 0),
    Norm(256, 4, 2), Norm(256, 5, 1), Norm(256, 6, 0), Norm(256, 5, 2), Norm(256, 6, 1),
    Norm(256, 7, 0), Norm(256, 5, 3), Norm(256, 6, 2), Norm(256, 7, 1), Norm(256, 8, 0),
    Norm(256, 6, 3), Norm(256, 7, 2), Norm(256, 8, 1), Norm(256, 9, 0), Norm(256, 7, 3),
    Norm(256, 8, 2), Norm(256, 9, 1), Norm(256, 8, 3), Norm(256, 9, 2), Norm(256, 9, 3),
    Merge(256, 3, 3), Merge(256, 4, 3), Merge(256, 5, 3), Merge(256, 6, 3), Merge(256, 7, 3),
    Merge(256, 8, 3), Merge(256, 9, 3),
    Merge(256, 3, 2), Merge(256, 4, 2), Merge(256, 5, 2), Merge(256, 6, 2), Merge(256, 7, 2),
    Merge(256, 8, 2), Merge(256, 9, 2),
    Merge(256, 3, 1), Merge(256, 4, 1), Merge(256, 5, 1), Merge(256, 6, 1), Merge(256, 7, 1),
    Merge(256, 8, 1), Merge(256, 9, 1),
    Merge(256, 3, 0), Merge(256, 4, 0), Merge(256, 5, 0), Merge(256, 6, 0), Merge(256, 7, 0),
    Merge(256, 8, 0), Merge(256, 9, 0),
    Array(512, Role::kBackShift), Array(512, Role::kBackScale),
    Array(256, Role::kBackShift), Array(256, Role::kBackScale),
    OutputArray(Role::kOutputOffset),  // D
    OutputArray(Role::kOutputScale),   // A
    OutputArray(Role::kOutputBias),    // b
};

inline constexpr int64_t kFfnnRegionBytes = 48836608;
inline constexpr int64_t kCnn1RegionBytes = 28076192;
inline constexpr int64_t kCnn2RegionBytes = 179380352;
static_assert(RegionBytes(kFfnnLayout) == kFfnnRegionBytes, "feed-forward region size");
static_assert(RegionBytes(kCnn1Layout) == kCnn1RegionBytes, "first convolutional region size");
static_assert(RegionBytes(kCnn2Layout) == kCnn2RegionBytes, "second convolutional region size");

}  // namespace orlune::weight_generator
