// The handle token: the engine's writer against the public header's decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <locale>
#include <string>

#include "engine/engine.h"
#include "neural_voice.h"

namespace {

constexpr unsigned char kUntouched = 0x5C;

TEST(HandleTokenTest, RoundTripsEveryWidthOfHandle) {
  const uint64_t handles[] = {0,
                              1,
                              9,
                              10,
                              4096,
                              0x00005576171A1A70ull,  // a typical heap address
                              0x00007FFFFFFFF000ull,
                              UINT64_MAX / 10,
                              10000000000000000000ull,  // the first 20-digit value
                              UINT64_MAX - 1,
                              UINT64_MAX};
  for (const uint64_t h : handles) {
    SCOPED_TRACE(h);
    unsigned char buffer[NV_HANDLE_TOKEN_BYTES + 8];
    std::memset(buffer, kUntouched, sizeof buffer);
    ASSERT_EQ(orlune::WriteHandleToken(h, buffer), 1);
    for (size_t i = NV_HANDLE_TOKEN_BYTES; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], kUntouched);
    nv_handle decoded = 12345;
    ASSERT_EQ(nv_decode_handle_token(buffer, &decoded), 1);
    EXPECT_EQ(decoded, h);
  }
}

// Hosts carry their own copy of the decoder: the bytes of a token must never change. This one
// is the token of handle 0x5576171A1A70, worked out by hand from the documented format.
TEST(HandleTokenTest, FormatIsFixed) {
  const unsigned char expected[NV_HANDLE_TOKEN_BYTES] = {
      0x91, 0xc2, 0xc5, 0xc1, 0xd5, 0xa3, 0xb9, 0xbc, 0xfc, 0xf3, 0xe7, 0xf2, 0xf2,
      0xe4, 0xdb, 0x97, 0x88, 0x9c, 0x11, 0x15, 0x03, 0x06, 0x46, 0xaa, 0xaa, 0x2c,
      0x3d, 0x2e, 0x2d, 0x65, 0x66, 0x54, 0x46, 0x43, 0x55, 0x48, 0x4f, 0x0e, 0x04,
      0x68, 0x6b, 0x70, 0x77, 0x6a, 0x64, 0x61, 0xb5, 0x80, 0x9f, 0x92};
  unsigned char buffer[NV_HANDLE_TOKEN_BYTES];
  ASSERT_EQ(orlune::WriteHandleToken(0x5576171A1A70ull, buffer), 1);
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);

  bool seen[NV_HANDLE_TOKEN_BYTES] = {};
  for (int i = 0; i < NV_HANDLE_TOKEN_BYTES; ++i) {
    const int p = nv_token_position(i);
    ASSERT_TRUE(p >= 0 && p < NV_HANDLE_TOKEN_BYTES && !seen[p]) << i;
    seen[p] = true;
  }
  EXPECT_EQ(std::strlen(NV_TOKEN_TEXT), static_cast<size_t>(NV_TOKEN_TEXT_LENGTH));
  EXPECT_EQ(NV_TOKEN_TEXT_LENGTH + NV_TOKEN_FIELD_WIDTH, NV_HANDLE_TOKEN_BYTES);
}

// A host's global locale may group digits ("18,446,..."), which would break the field width.
struct GroupingPunct : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(HandleTokenTest, HostLocaleDoesNotChangeTheText) {
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  unsigned char buffer[NV_HANDLE_TOKEN_BYTES];
  const int32_t answer = orlune::WriteHandleToken(UINT64_MAX, buffer);
  std::locale::global(previous);
  ASSERT_EQ(answer, 1);
  nv_handle decoded = 0;
  ASSERT_EQ(nv_decode_handle_token(buffer, &decoded), 1);
  EXPECT_EQ(decoded, UINT64_MAX);
}

// Encodes an arbitrary 50-character text the way the writer does, to forge tokens.
void Encode(const std::string& text, unsigned char* token) {
  ASSERT_EQ(text.size(), static_cast<size_t>(NV_HANDLE_TOKEN_BYTES)) << text;
  for (int i = 0; i < NV_HANDLE_TOKEN_BYTES; ++i) {
    token[nv_token_position(i)] = static_cast<unsigned char>(text[i]) ^ nv_token_key(i);
  }
}

std::string WithField(const std::string& field, const std::string& prefix = NV_TOKEN_TEXT) {
  return prefix + std::string(NV_TOKEN_FIELD_WIDTH - field.size(), ' ') + field;
}

TEST(HandleTokenTest, DecoderRejectsMalformedTokens) {
  {  // the forging helper itself makes decodable tokens
    unsigned char token[NV_HANDLE_TOKEN_BYTES];
    Encode(WithField("42"), token);
    nv_handle h = 0;
    ASSERT_EQ(nv_decode_handle_token(token, &h), 1);
    EXPECT_EQ(h, 42u);
  }
  const std::string bad_texts[] = {
      WithField("42", "orlune-neural-voicE"),   // fixed text differs
      WithField(""),                            // no digits at all
      WithField("4 2"),                         // space inside the number
      WithField("42 "),                         // trailing space
      WithField("0042"),                        // leading zeros: the writer never makes them
      WithField("+42"),                         // sign
      WithField("-42"),
      WithField("4a2"),                         // not a digit
      WithField("42\n"),
      WithField("18446744073709551616"),        // UINT64_MAX + 1
      WithField("99999999999999999999"),        // 20 digits, too large
      WithField("100000000000000000000"),       // 21 digits
      std::string(NV_TOKEN_TEXT) + "\t" + std::string(28, ' ') + "42",  // tab as padding
  };
  for (const std::string& text : bad_texts) {
    SCOPED_TRACE(text);
    unsigned char token[NV_HANDLE_TOKEN_BYTES];
    Encode(text, token);
    nv_handle h = 777;
    EXPECT_EQ(nv_decode_handle_token(token, &h), 0);
    EXPECT_EQ(h, 777u) << "a rejected token leaves the handle alone";
  }
  // A valid token with one flipped byte anywhere in the fixed text is rejected too, and a token
  // read raw (without the transformation) is not mistaken for one.
  unsigned char token[NV_HANDLE_TOKEN_BYTES];
  ASSERT_EQ(orlune::WriteHandleToken(123456789, token), 1);
  nv_handle h = 0;
  for (int i = 0; i < NV_TOKEN_TEXT_LENGTH; ++i) {
    unsigned char flipped[NV_HANDLE_TOKEN_BYTES];
    std::memcpy(flipped, token, sizeof token);
    flipped[nv_token_position(i)] ^= 0x01;
    EXPECT_EQ(nv_decode_handle_token(flipped, &h), 0) << i;
  }
  const std::string plain = WithField("123456789");
  EXPECT_EQ(nv_decode_handle_token(reinterpret_cast<const unsigned char*>(plain.data()), &h), 0);
  EXPECT_EQ(nv_decode_handle_token(nullptr, &h), 0);
  EXPECT_EQ(nv_decode_handle_token(token, nullptr), 0);
}

}  // namespace
