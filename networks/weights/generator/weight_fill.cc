/*
 * Turns the layout tables into weight bytes and checks those tables against the core weight map.
 * An entry's position is the running sum of the sizes before it, so CheckLayout, FillRegion and
 * DescribeLayout agree on offsets through EntryOffset. FillRegion gives each random entry its own
 * stream, seeded from the region index, the entry index and the copy number, then derives the
 * folded outputs in a second pass. Reordering regions or entries therefore changes values as well
 * as positions.
 */
#include "networks/weights/generator/weight_fill.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "networks/weights/generator/random_stream.h"

namespace orlune::weight_generator {
namespace {

template <std::size_t N>
RegionTable Table(const char* name, const Entry (&entries)[N]) {
  return {name, entries, static_cast<int>(N), RegionBytes(entries)};
}

// Copies the bit pattern, so a table constant reaches the output exactly, with no decimal
// conversion or rounding.
float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Returns null for a (layer, band) the map lacks; CheckLayout reports that case as offset -1.
const CoreSet* FindCoreSet(int layer, int band) {
  for (const CoreSet& set : kCoreMap) {
    if (set.layer == layer && set.band == band) return &set;
  }
  return nullptr;
}

bool IsFirstConvBuffer(int buffer) {
  for (const CoreSet& set : kCoreMap) {
    if (set.first_conv == buffer) return true;
  }
  return false;
}

// SplitMix64 advances state by reference, and C++17 evaluates the right side first, so each index
// is mixed into an already advanced state. That makes the position of an index matter: (1, 0, 0)
// and (0, 1, 0) take different paths to their seeds.
uint64_t StreamSeed(int region_index, int entry_index, int sub) {
  uint64_t state = kSeed;
  state ^= SplitMix64(state) + static_cast<uint64_t>(region_index);
  state ^= SplitMix64(state) + static_cast<uint64_t>(entry_index);
  state ^= SplitMix64(state) + static_cast<uint64_t>(sub);
  return SplitMix64(state);
}

// Takes one Next() per value, so count also fixes how far the stream moves. Only the fan-in normal
// reads fan_in, which must be positive: 64 gives a standard deviation of d.a / 8.
void Draw(const Distribution& d, int64_t fan_in, RandomStream& rng, float* out, int64_t count) {
  switch (d.shape) {
    case Shape::kFanInNormal: {
      const double stddev = d.a / std::sqrt(static_cast<double>(fan_in));
      for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(rng.Normal() * stddev);
      break;
    }
    case Shape::kUniform:
      for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(rng.Uniform(d.a, d.b));
      break;
    // Aborting keeps a role without a distribution from leaving its floats unwritten in the
    // output.
    case Shape::kNone:
      std::fprintf(stderr, "generate_weights: role %d has no distribution\n",
                   static_cast<int>(d.role));
      std::abort();
  }
}

// Fan-in 1 leaves a normal role's standard deviation at d.a, unscaled.
void DrawRole(Role role, RandomStream& rng, float* out, int64_t count) {
  Draw(DistributionOf(role), 1, rng, out, count);
}

// 16 chunks of 8: four scales, then the four shifts of the same channels.
void FillFolded(Role scale_role, Role shift_role, RandomStream& rng, float* out) {
  float scale[64], shift[64];
  // All 64 scales are drawn before the first shift. Drawing chunk by chunk would hand the same
  // stream's numbers to other channels and change the bytes.
  DrawRole(scale_role, rng, scale, 64);
  DrawRole(shift_role, rng, shift, 64);
  for (int q = 0; q < 16; ++q) {
    for (int i = 0; i < 4; ++i) {
      // Channel 5 is q = 1, i = 1: its scale lands at 9 and its shift at 13.
      out[8 * q + i] = scale[4 * q + i];
      out[8 * q + 4 + i] = shift[4 * q + i];
    }
  }
}

// Gives the first match, or null if there is none. A region with a folded output must hold the
// offset, scale and bias arrays, since FillRegion reads through the results directly.
const float* FindOutputArray(const RegionTable& region, Role role, const float* base) {
  for (int i = 0; i < region.count; ++i) {
    const Entry& e = region.entries[i];
    if (e.kind == Kind::kOutputArray && e.role == role) return base + EntryOffset(region, i) / 4;
  }
  return nullptr;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kValues: return "values";
    case Kind::kZeros: return "zeros";
    case Kind::kTensor: return "tensor";
    case Kind::kArray: return "array";
    case Kind::kFoldedNorm: return "folded-norm";
    case Kind::kNormTriple: return "norm-triple";
    case Kind::kMergeTriple: return "merge-triple";
    case Kind::kOutputArray: return "output-array";
    case Kind::kFoldedOutput: return "folded-output";
  }
  return "?";
}

}  // namespace

// The position here is the region index that seeds the streams and that the checks table in
// CheckLayout uses.
std::vector<RegionTable> Regions() {
  return {Table("ffnn", kFfnnLayout), Table("cnn1", kCnn1Layout), Table("cnn2", kCnn2Layout)};
}

// Adds no padding between entries, so alignment rests on the entry sizes alone; CheckLayout tests
// it.
int64_t EntryOffset(const RegionTable& region, int index) {
  int64_t bytes = 0;
  for (int i = 0; i < index; ++i) bytes += 4 * EntryFloats(region.entries[i]);
  return bytes;
}

// Returns the first problem found, or an empty string when the tables and the map agree.
std::string CheckLayout() {
  char message[256];
  const std::vector<RegionTable> regions = Regions();
  const int64_t expected_bytes[3] = {kFfnnRegionBytes, kCnn1RegionBytes, kCnn2RegionBytes};
  for (int r = 0; r < 3; ++r) {
    if (regions[r].bytes != expected_bytes[r]) return std::string(regions[r].name) + ": size";
    for (int i = 0; i < regions[r].count; ++i) {
      const Kind kind = regions[r].entries[i].kind;
      const bool packed = kind == Kind::kValues || kind == Kind::kZeros;  // scalars may pack
      if (!packed && EntryOffset(regions[r], i) % 16 != 0) {
        std::snprintf(message, sizeof message, "%s entry %d is not on 16 bytes", regions[r].name, i);
        return message;
      }
    }
  }

  // The weight map: every core buffer 7..132 exactly once; messages exactly from N(k).
  int uses[133] = {};
  // A layer with bands 0 to 3 uses 4 first convolutions and 2 + 3 + 3 + 2 messages, 14 buffers;
  // the 126 buffers from 7 to 132 make nine such layers.
  for (const CoreSet& set : kCoreMap) {
    ++uses[set.first_conv];
    for (int j = 0; j < 4; ++j) {
      const bool neighbour = j >= set.band - 1 && j <= set.band + 1;
      // Fails both ways: a missing message from a neighbour and a present one from farther off.
      // Band 0 must have messages from bands 0 and 1 only; a negative number means none.
      if ((set.message[j] >= 0) != neighbour) {
        std::snprintf(message, sizeof message, "weight map (%d, %d): message from band %d",
                      set.layer, set.band, j);
        return message;
      }
      if (set.message[j] >= 0) ++uses[set.message[j]];
    }
  }
  for (int b = 7; b <= 132; ++b) {
    if (uses[b] != 1) {
      std::snprintf(message, sizeof message, "weight map: buffer %d used %d times", b, uses[b]);
      return message;
    }
  }

  // Storage order against the map: each (layer, band) block and triple where the map puts it.
  struct Check {
    int region;
    Kind kind;
    // A pointer to member lets one loop compare four different offset fields of the map.
    int64_t CoreSet::*offset;
  };
  const Check checks[] = {{1, Kind::kFoldedNorm, &CoreSet::cnn1_norm},
                          {1, Kind::kMergeTriple, &CoreSet::cnn1_merge},
                          {2, Kind::kNormTriple, &CoreSet::cnn2_norm},
                          {2, Kind::kMergeTriple, &CoreSet::cnn2_merge}};
  for (const Check& check : checks) {
    const RegionTable& region = regions[check.region];
    int found = 0;
    for (int i = 0; i < region.count; ++i) {
      const Entry& e = region.entries[i];
      if (e.kind != check.kind || e.layer == 0) continue;
      const CoreSet* set = FindCoreSet(e.layer, e.band);
      const int64_t offset = EntryOffset(region, i);
      // The null test must come first, as the second operand reads through set.
      if (set == nullptr || set->*check.offset != offset) {
        std::snprintf(message, sizeof message, "%s %s (%d, %d) at %lld, weight map says %lld",
                      region.name, KindName(e.kind), e.layer, e.band,
                      static_cast<long long>(offset),
                      set ? static_cast<long long>(set->*check.offset) : -1LL);
        return message;
      }
      ++found;
    }
    // Catches absent entries, which the loop cannot see. A repeated (layer, band) already fails
    // above, because two entries at different offsets cannot both match the map.
    if (found != 36) return std::string(region.name) + ": " + KindName(check.kind) + " count";
  }
  return {};
}

// out is the region's first float and needs room for region.bytes.
void FillRegion(const RegionTable& region, int region_index, float* out) {
  for (int i = 0; i < region.count; ++i) {
    const Entry& e = region.entries[i];
    float* p = out + EntryOffset(region, i) / 4;
    switch (e.kind) {
      case Kind::kValues:
        for (int v = 0; v < e.out; ++v) p[v] = FromBits(e.bits[v]);
        break;
      case Kind::kZeros:
        std::memset(p, 0, sizeof(float) * e.out);
        break;
      case Kind::kTensor: {
        // Widened before multiplying, so the product is formed in 64 bits.
        const int64_t size = int64_t{e.taps} * e.in * e.out;
        for (int n = 0; n < e.repeat; ++n) {
          // Copies lie back to back with consecutive buffer numbers: buffer 7 with repeat 2 puts 7
          // at p and 8 at p + size.
          const int buffer = e.buffer + n;
          Role role = e.role;
          // Resolved per copy, since one repeated entry can span both first and message kernels.
          if (role == Role::kCoreKernel) {
            role = IsFirstConvBuffer(buffer) ? Role::kCoreFirstKernel : Role::kCoreMessageKernel;
          }
          RandomStream rng(StreamSeed(region_index, i, n));
          Draw(DistributionOf(role), int64_t{e.taps} * e.in, rng, p + n * size, size);
        }
        break;
      }
      case Kind::kArray: {
        RandomStream rng(StreamSeed(region_index, i, 0));
        DrawRole(e.role, rng, p, e.out);
        break;
      }
      case Kind::kFoldedNorm: {
        RandomStream rng(StreamSeed(region_index, i, 0));
        // A negative band selects the back roles instead of the core ones.
        if (e.band < 0) {
          FillFolded(Role::kBackScale, Role::kBackShift, rng, p);
        } else {
          FillFolded(Role::kCoreNormScale, Role::kCoreNormShift, rng, p);
        }
        break;
      }
      case Kind::kNormTriple:
      case Kind::kMergeTriple: {
        const bool norm = e.kind == Kind::kNormTriple;
        RandomStream rng(StreamSeed(region_index, i, 0));
        // Shift, scale and bias share one stream, so this order decides their values as well as
        // their places.
        DrawRole(norm ? Role::kCoreNormShift : Role::kMergeShift, rng, p, e.out);
        DrawRole(norm ? Role::kCoreNormScale : Role::kMergeScale, rng, p + e.out, e.out);
        DrawRole(norm ? Role::kCoreNormBias : Role::kMergeBias, rng, p + 2 * e.out, e.out);
        break;
      }
      case Kind::kOutputArray: {
        RandomStream rng(StreamSeed(region_index, i, 0));
        DrawRole(e.role, rng, p, 71);
        // Channels 68 to 70 share one scale and one offset (the output stage folds them).
        if (e.role != Role::kOutputBias) p[69] = p[70] = p[68];
        // The 72nd float brings the array to 288 bytes, a multiple of 16.
        p[71] = 0.0f;
        break;
      }
      case Kind::kFoldedOutput:
        break;  // derived below, once the output arrays exist
    }
  }

  // A separate pass, so the arrays are complete wherever the folded entry stands in the table.
  for (int i = 0; i < region.count; ++i) {
    if (region.entries[i].kind != Kind::kFoldedOutput) continue;
    const float* d = FindOutputArray(region, Role::kOutputOffset, out);
    const float* a = FindOutputArray(region, Role::kOutputScale, out);
    const float* b = FindOutputArray(region, Role::kOutputBias, out);
    float* p = out + EntryOffset(region, i) / 4;
    const float scaled_offset = FromBits(kMinusOneHundredth) * a[68];
    // Scale and offset are stored once because channels 68 to 70 share them; the three biases
    // differ and each gets its own slot.
    p[0] = -b[68];
    p[1] = a[68];
    p[2] = d[68] + scaled_offset;
    p[3] = -b[69];
    p[4] = -b[70];
    p[5] = p[6] = p[7] = 0.0f;
  }
}

std::string DescribeLayout() {
  std::string text;
  char line[256];
  for (const RegionTable& region : Regions()) {
    std::snprintf(line, sizeof line, "region %s: %lld bytes\n", region.name,
                  static_cast<long long>(region.bytes));
    text += line;
    for (int i = 0; i < region.count; ++i) {
      const Entry& e = region.entries[i];
      // Offsets count from the region's start, and the role is the table's own, before FillRegion
      // splits core kernels into first and message.
      std::snprintf(line, sizeof line,
                    "  %10lld %-13s x%-3d taps %d in %d out %d buffer %d layer %d band %d role %d\n",
                    static_cast<long long>(EntryOffset(region, i)), KindName(e.kind), e.repeat,
                    e.taps, e.in, e.out, e.buffer, e.layer, e.band, static_cast<int>(e.role));
      text += line;
    }
  }
  return text;
}

}  // namespace orlune::weight_generator
