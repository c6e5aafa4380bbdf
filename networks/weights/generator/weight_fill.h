// Interprets the region tables of weight_layout.h: checks them against the core's weight map and
// fills a region's floats deterministically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "networks/weights/generator/weight_layout.h"

namespace orlune::weight_generator {

// The fixed seed of the generated weights; each entry draws from its own stream derived from it.
inline constexpr uint64_t kSeed = 0x6F726C756E650001ull;

struct RegionTable {
  const char* name;
  const Entry* entries;
  int count;
  int64_t bytes;
};

// The three regions in storage order.
std::vector<RegionTable> Regions();

// Byte offset of entry i of a region (the sum of the sizes before it).
int64_t EntryOffset(const RegionTable& region, int index);

// Checks that the tables agree with the core's weight map (every core buffer once, every block,
// triple and merge at the map's offset), that every entry starts on 16 bytes and that the
// regions have their sizes. Returns an empty string or the first disagreement.
std::string CheckLayout();

// Fills `out` (region.bytes / 4 floats) with the region's weights. `region_index` selects the
// streams, so each region's bytes do not depend on the others.
void FillRegion(const RegionTable& region, int region_index, float* out);

// One line per entry: offset, kind, shape, role; for reading the layout, not parsed.
std::string DescribeLayout();

}  // namespace orlune::weight_generator
