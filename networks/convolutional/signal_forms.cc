#include "networks/convolutional/signal_forms.h"

#include <cstring>

namespace orlune {

namespace {

inline void CopyFloats(float* to, const float* from, int64_t count) {
  std::memcpy(to, from, static_cast<size_t>(count) * sizeof(float));
}

}  // namespace

void MirrorPad3(const float* x, int64_t frames, int64_t channels, float* y) {
  const auto frame = [&](int64_t i) { return x + i * channels; };
  const auto out = [&](int64_t r) { return y + r * channels; };
  // Leading edge: frames 2, 1, 0 (the edge frame repeated, not reflected about it).
  for (int64_t r = 0; r < 3; ++r) CopyFloats(out(r), frame(2 - r), channels);
  // The signal itself is one contiguous block.
  CopyFloats(out(3), x, frames * channels);
  // Trailing edge: frames N-1, N-2, N-3.
  for (int64_t r = 0; r < 3; ++r) CopyFloats(out(frames + 3 + r), frame(frames - 1 - r), channels);
}

void FrameStacking(const float* x, int64_t frames, int64_t features, int64_t first_column,
                   float* out) {
  constexpr int64_t kColumns = 1024;
  const float* src = x + first_column;
  for (int64_t f = 0; f < frames; ++f) CopyFloats(out + f * kColumns, src + f * features, kColumns);
}

}  // namespace orlune
