// Feature blocks on disk for the host tool: reading an input block from .npy (float32, C order)
// or raw little-endian float32 bytes, and writing an output block as .npy. The parser works on a
// byte buffer and trusts nothing in it, so a fuzzer can drive it without a filesystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlune::host {

// The block a network expects: [frames][values] floats.
struct BlockShape {
  size_t frames;
  size_t values;
  size_t floats() const { return frames * values; }
};

// `text` as it may be shown on a terminal: printable ASCII as it is, every other byte (control
// characters such as a carriage return or an escape, and any byte above 0x7E) as \xNN.
std::string Printable(const std::string& text);

// Parses `size` bytes as a block of `shape`. Bytes starting with the NPY magic must be an .npy
// of version 1.0, 2.0 or 3.0 holding '<f4' in C order with shape (frames, values) and exactly
// that many values; any other bytes must be raw little-endian float32, exactly the block's size.
// Answers true and fills `out`; otherwise answers false with a one-line reason in `error`, in
// printable ASCII (bytes of the file that it quotes are escaped as Printable escapes them).
bool ParseFeatureBlock(const unsigned char* data, size_t size, const BlockShape& shape,
                       std::vector<float>* out, std::string* error);

// Reads a whole regular file (at most `max_bytes`) and parses it as above. Anything else (a FIFO,
// a device, a directory) is refused without waiting on it. Errors name the file.
bool ReadFeatureFile(const std::string& path, const BlockShape& shape, std::vector<float>* out,
                     std::string* error, size_t max_bytes = size_t{1} << 30);

// The .npy 1.0 encoding of a block: header padded to a multiple of 64 bytes, then the floats.
std::vector<unsigned char> EncodeNpy(const float* data, const BlockShape& shape);

// Writes EncodeNpy's bytes to `path`. Errors name the file.
bool WriteNpyFile(const std::string& path, const float* data, const BlockShape& shape,
                  std::string* error);

}  // namespace orlune::host
