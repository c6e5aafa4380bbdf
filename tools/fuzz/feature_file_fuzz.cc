// libFuzzer target: the host tool's feature-file parser on arbitrary bytes. It must answer
// without reading outside the buffer, and a block it accepts has exactly the asked-for size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/feature_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A tiny shape lets the fuzzer reach the accepting paths; the real one guards the sizes.
  const orlune::host::BlockShape shapes[] = {{2, 3}, {50, 838}};
  for (const auto& shape : shapes) {
    std::vector<float> block;
    std::string error;
    if (orlune::host::ParseFeatureBlock(data, size, shape, &block, &error)) {
      if (block.size() != shape.floats() || !error.empty()) std::abort();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
      std::abort();  // every refusal is one line
    }
  }
  return 0;
}
