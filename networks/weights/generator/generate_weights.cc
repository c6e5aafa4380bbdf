// Build-time tool: writes the module's deterministic weight data.
//   generate_weights <out-path>     the 256,293,152 bytes, written to a temporary file then renamed
//   generate_weights --layout       the region tables, one entry a line
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "networks/weights/generator/weight_fill.h"

namespace {

using orlune::weight_generator::CheckLayout;
using orlune::weight_generator::DescribeLayout;
using orlune::weight_generator::FillRegion;
using orlune::weight_generator::Regions;
using orlune::weight_generator::RegionTable;

constexpr long long kTotalBytes = 256293152;

int Fail(const std::string& what) {
  std::fprintf(stderr, "generate_weights: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: generate_weights <out-path> | --layout");
  const std::string problem = CheckLayout();
  if (!problem.empty()) return Fail("layout: " + problem);
  if (std::strcmp(argv[1], "--layout") == 0) {
    std::fputs(DescribeLayout().c_str(), stdout);
    return 0;
  }

  const std::vector<RegionTable> regions = Regions();
  long long total = 0;
  for (const RegionTable& region : regions) total += region.bytes;
  if (total != kTotalBytes) return Fail("regions do not add up to the weight data's size");

  std::vector<float> data(static_cast<std::size_t>(total / 4));
  long long offset = 0;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    FillRegion(regions[r], static_cast<int>(r), data.data() + offset / 4);
    offset += regions[r].bytes;
  }

  const std::string out_path = argv[1];
  // A private temporary name: two build rules writing the same output must not collide.
  const std::string tmp_path = out_path + ".tmp." + std::to_string(getpid());
  std::FILE* file = std::fopen(tmp_path.c_str(), "wb");
  if (file == nullptr) return Fail("cannot open " + tmp_path);
  const bool written = std::fwrite(data.data(), 1, total, file) == static_cast<std::size_t>(total);
  if (std::fclose(file) != 0 || !written) {
    std::remove(tmp_path.c_str());
    return Fail("cannot write " + tmp_path);
  }
  if (std::rename(tmp_path.c_str(), out_path.c_str()) != 0) {
    std::remove(tmp_path.c_str());
    return Fail("cannot rename " + tmp_path + " to " + out_path);
  }
  return 0;
}
