// Writes the feature-file fuzzer's seed corpus into a directory: for each shape the fuzzer knows,
// a valid .npy (versions 1.0, 2.0 and 3.0 for a small shape) and a raw block, plus a few files
// the reader must refuse. Each seed starts with the fuzzer's shape-selector byte.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/feature_file.h"

namespace {

using orlune::host::BlockShape;
using Bytes = std::vector<unsigned char>;

// The order of the fuzzer's shape table.
const BlockShape kShapes[] = {{50, 838}, {1000, 1030}, {800, 1036}, {2, 3}, {1, 1}, {0, 4}};

std::vector<float> Block(const BlockShape& shape) {
  std::vector<float> v(shape.floats());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) * 0.25f - 3.0f;
  return v;
}

// An .npy with a hand-made header: `version` 1, 2 or 3, header text as given.
Bytes Npy(int version, const std::string& header, const std::vector<float>& data) {
  Bytes b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<unsigned char>(version), 0};
  const size_t n = header.size();
  b.push_back(n & 0xFF);
  b.push_back((n >> 8) & 0xFF);
  if (version > 1) {
    b.push_back((n >> 16) & 0xFF);
    b.push_back((n >> 24) & 0xFF);
  }
  b.insert(b.end(), header.begin(), header.end());
  const auto* raw = reinterpret_cast<const unsigned char*>(data.data());
  b.insert(b.end(), raw, raw + data.size() * sizeof(float));
  return b;
}

bool Write(const std::string& dir, const std::string& name, unsigned char selector,
           const Bytes& file) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fputc(selector, f) != EOF;
  ok = ok && (file.empty() || std::fwrite(file.data(), 1, file.size(), f) == file.size());
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  for (unsigned char s = 0; s < sizeof kShapes / sizeof kShapes[0]; ++s) {
    const std::vector<float> block = Block(kShapes[s]);
    ok = ok && Write(dir, "npy_shape" + std::to_string(s), s,
                     orlune::host::EncodeNpy(block.data(), kShapes[s]));
    const auto* raw = reinterpret_cast<const unsigned char*>(block.data());
    ok = ok && Write(dir, "raw_shape" + std::to_string(s), s,
                     Bytes(raw, raw + block.size() * sizeof(float)));
  }
  const unsigned char small = 3;  // (2, 3)
  const std::vector<float> six = Block(kShapes[small]);
  const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }\n";
  ok = ok && Write(dir, "npy_v2", small, Npy(2, header, six));
  // Keys in another order, double quotes, no spaces: still a valid header.
  ok = ok && Write(dir, "npy_v3", small,
                   Npy(3, "{\"shape\":(2,3),\"descr\":\"<f4\",\"fortran_order\":False}", six));
  ok = ok && Write(dir, "bad_fortran", small,
                   Npy(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }\n", six));
  ok = ok && Write(dir, "bad_dtype", small,
                   Npy(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }\n", six));
  ok = ok && Write(dir, "bad_shape", small,
                   Npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2, 1), }\n", six));
  ok = ok && Write(dir, "bad_length", small, Npy(1, header + std::string(70000, ' '), {}));
  ok = ok && Write(dir, "truncated", small, Npy(1, header, {1.0f, 2.0f}));
  if (!ok) {
    std::fprintf(stderr, "make_seed_corpus: cannot write the seeds into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
