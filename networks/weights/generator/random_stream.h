// The generator's pseudo-random numbers: integer-only streams, so the weight data is the same
// bytes on every machine and with every compiler (no libm call decides a value).
#pragma once

#include <cmath>
#include <cstdint>

namespace orlune::weight_generator {

// Seeds one stream per tensor from (region, entry): changing one tensor's distribution leaves
// every other tensor's bytes as they were.
inline uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, 256 bits of state, good equidistribution of its upper bits.
class RandomStream {
 public:
  explicit RandomStream(uint64_t seed) {
    for (uint64_t& word : s_) word = SplitMix64(seed);
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // Uniform on [0, 1) with 53 random bits.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

  // Approximately standard normal: the sum of four 16-bit uniforms (Irwin-Hall), centred and
  // scaled to unit variance. Exact integer arithmetic up to one rounded product; the tails end
  // at ±3.46, which suits weights (no outliers a trained layer would not have either).
  double Normal() {
    const uint64_t r = Next();
    const int64_t sum = static_cast<int64_t>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) +
                                             ((r >> 32) & 0xFFFF) + (r >> 48));
    return static_cast<double>(sum - 131070) * kNormalScale;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  // One 16-bit uniform has variance (65536² - 1) / 12; four of them, a third of 65536² - 1.
  static inline const double kNormalScale = 1.0 / std::sqrt((65536.0 * 65536.0 - 1.0) / 3.0);

  uint64_t s_[4];
};

}  // namespace orlune::weight_generator
