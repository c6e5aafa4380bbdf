#include "networks/convolutional/signal_forms.h"

#include <cstring>

namespace orlune {

namespace {

inline void CopyFloats(float* to, const float* from, int64_t count, Stores stores) {
  if (stores == Stores::kCached) {
    std::memcpy(to, from, static_cast<size_t>(count) * sizeof(float));
    return;
  }
  // Streamed from the first 16-byte boundary of `to` (rows of 1030 floats start 8 bytes off
  // one every other row); the floats before it and the last few go through the cache.
  int64_t i = 0;
  while (i < count && (reinterpret_cast<uintptr_t>(to + i) & 15) != 0) {
    to[i] = from[i];
    ++i;
  }
  for (; i + 8 <= count; i += 8) {
    Store4<true>(to + i, _mm_loadu_ps(from + i));
    Store4<true>(to + i + 4, _mm_loadu_ps(from + i + 4));
  }
  for (; i < count; ++i) to[i] = from[i];
}

}  // namespace

void MirrorPad3(const float* x, int64_t frames, int64_t channels, float* y, Stores stores) {
  const auto frame = [&](int64_t i) { return x + i * channels; };
  const auto out = [&](int64_t r) { return y + r * channels; };
  // Leading edge: frames 2, 1, 0 (the edge frame repeated, not reflected about it).
  for (int64_t r = 0; r < 3; ++r) CopyFloats(out(r), frame(2 - r), channels, stores);
  // The signal itself is one contiguous block.
  CopyFloats(out(3), x, frames * channels, stores);
  // Trailing edge: frames N-1, N-2, N-3.
  for (int64_t r = 0; r < 3; ++r) {
    CopyFloats(out(frames + 3 + r), frame(frames - 1 - r), channels, stores);
  }
  if (stores == Stores::kStreamed) EndStores<true>();
}

void FrameStacking(const float* x, int64_t frames, int64_t features, int64_t first_column,
                   float* out, Stores stores) {
  constexpr int64_t kColumns = 1024;
  const float* src = x + first_column;
  for (int64_t f = 0; f < frames; ++f) {
    CopyFloats(out + f * kColumns, src + f * features, kColumns, stores);
  }
  if (stores == Stores::kStreamed) EndStores<true>();
}

}  // namespace orlune
