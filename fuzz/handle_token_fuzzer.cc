// libFuzzer target: the public header's token decoder on arbitrary 50-byte tokens. Whatever it
// accepts must be exactly the token the writer makes for the decoded handle.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "neural_voice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != NV_HANDLE_TOKEN_BYTES) return 0;
  nv_handle handle = 0;
  if (!nv_decode_handle_token(data, &handle)) return 0;
  char text[NV_HANDLE_TOKEN_BYTES + 1];
  std::snprintf(text, sizeof text, "%s%31" PRIu64, NV_TOKEN_TEXT, handle);
  unsigned char token[NV_HANDLE_TOKEN_BYTES];
  for (int i = 0; i < NV_HANDLE_TOKEN_BYTES; ++i) {
    token[nv_token_position(i)] = static_cast<unsigned char>(text[i]) ^ nv_token_key(i);
  }
  if (std::memcmp(token, data, NV_HANDLE_TOKEN_BYTES) != 0) std::abort();
  return 0;
}
