// libFuzzer target for the host tool's input-file reader: any bytes, read as the feature block of
// one of a few shapes, must either parse into exactly that block or be refused with a one-line
// reason in printable ASCII; never a crash, an out-of-bounds read or a half-filled block.
//
// The first byte picks the shape (the three networks' input blocks and a few small ones, so that
// mutated files can also reach the accepting paths); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/feature_file.h"

namespace {

using orlune::host::BlockShape;

constexpr BlockShape kShapes[] = {
    {50, 838}, {1000, 1030}, {800, 1036},  // the networks' input blocks
    {2, 3},    {1, 1},       {0, 4},       {3, 0}, {16, 16},
};

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "feature_file_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BlockShape& shape = kShapes[data[0] % (sizeof kShapes / sizeof kShapes[0])];
  // The file in a buffer of its own size, so that AddressSanitizer sees a read past its end.
  const std::vector<unsigned char> file(data + 1, data + size);
  const unsigned char* bytes = file.empty() ? nullptr : file.data();

  std::vector<float> block = {1.0f, 2.0f};
  std::string error;
  if (!orlune::host::ParseFeatureBlock(bytes, file.size(), shape, &block, &error)) {
    if (error.empty()) Broken("refused without a reason", "");
    // One line a terminal can show as it is: bytes of the file that it quotes come escaped.
    for (const char c : error) {
      if (c < 0x20 || c > 0x7E) Broken("reason holds a raw control or non-ASCII byte", "");
    }
    return 0;
  }
  if (!error.empty()) Broken("accepted with a reason", error);
  if (block.size() != shape.floats()) {
    Broken("block of the wrong size", std::to_string(block.size()));
  }
  // An accepted block holds the file's last floats, bit for bit, and its .npy encoding reads back
  // as the same block.
  const size_t block_bytes = block.size() * sizeof(float);
  if (block_bytes > file.size() ||
      (block_bytes > 0 &&
       std::memcmp(block.data(), file.data() + file.size() - block_bytes, block_bytes) != 0)) {
    Broken("block is not the file's data", std::to_string(file.size()) + " bytes");
  }
  const std::vector<unsigned char> encoded = orlune::host::EncodeNpy(block.data(), shape);
  std::vector<float> again;
  if (!orlune::host::ParseFeatureBlock(encoded.data(), encoded.size(), shape, &again, &error) ||
      again.size() != block.size() ||
      (block_bytes > 0 && std::memcmp(again.data(), block.data(), block_bytes) != 0)) {
    Broken("encoded block does not read back", error);
  }
  return 0;
}
