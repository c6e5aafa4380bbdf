// The weight data: one read-only region of raw little-endian float32 values holding the three
// networks' weights back to back. Every engine reads these bytes in place; nothing copies them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orlune::weights {

inline constexpr std::size_t kTotalBytes = 256293152;
inline constexpr std::size_t kFfnnBytes = 48836608;
inline constexpr std::size_t kCnn1Bytes = 28076192;
inline constexpr std::size_t kCnn2Bytes = 179380352;
inline constexpr std::size_t kFfnnOffset = 0;
inline constexpr std::size_t kCnn1Offset = kFfnnOffset + kFfnnBytes;
inline constexpr std::size_t kCnn2Offset = kCnn1Offset + kCnn1Bytes;
static_assert(kCnn2Offset + kCnn2Bytes == kTotalBytes, "regions must fill the weight data");

// Start of the whole region (64-byte aligned). Out of line on purpose: an executable that named
// the blob's symbol directly would get a copy relocation, a private 256 MB copy of the data.
const unsigned char* Data();
inline const unsigned char* FfnnRegion() { return Data() + kFfnnOffset; }
inline const unsigned char* Cnn1Region() { return Data() + kCnn1Offset; }
inline const unsigned char* Cnn2Region() { return Data() + kCnn2Offset; }

// The float32 at a byte offset of a region; every tensor starts on a 16-byte boundary.
inline const float* FloatsAt(const unsigned char* region, std::size_t byte_offset) {
  return reinterpret_cast<const float*>(region + byte_offset);
}

}  // namespace orlune::weights
