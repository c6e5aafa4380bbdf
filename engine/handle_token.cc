// The handle token: the handle's decimal text behind a fixed prefix, each character XORed with
// an index-dependent key and stored at a permuted position. The host's decoder mirrors this
// (include/neural_voice.h); it hides nothing, it only keeps the handle from reading as text.
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "engine/engine.h"

namespace orlune {

namespace {

constexpr char kTokenText[] = "orlune-neural-voice";
constexpr std::size_t kTokenTextLength = sizeof(kTokenText) - 1;
constexpr std::size_t kTokenBytes = 50;
constexpr int kHandleFieldWidth = 31;
static_assert(kTokenTextLength == 19, "the fixed text takes 19 of the 50 characters");
static_assert(kTokenTextLength + kHandleFieldWidth == kTokenBytes, "text and field fill the token");

// Character i goes to byte (7i + 3) mod 50: 7 is prime to 50, so every byte is written once.
constexpr std::size_t TokenPosition(std::size_t i) { return (7 * i + 3) % kTokenBytes; }
constexpr unsigned char TokenKey(std::size_t i) {
  return static_cast<unsigned char>(0xA5u ^ ((37 * i + 11) & 0xFFu));
}

}  // namespace

int32_t WriteHandleToken(uint64_t handle, unsigned char* buffer) {
  std::ostringstream stream;
  // The classic locale: a host's global locale could otherwise group the digits.
  stream.imbue(std::locale::classic());
  stream << kTokenText << std::setw(kHandleFieldWidth) << handle;
  const std::string text = stream.str();
  if (text.size() != kTokenBytes) return 0;
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    buffer[TokenPosition(i)] = static_cast<unsigned char>(text[i]) ^ TokenKey(i);
  }
  return 1;
}

}  // namespace orlune
