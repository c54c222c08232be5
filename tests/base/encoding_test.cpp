/*
 * Checks the base32, base64, base64url and hex codecs. The RFC 4648 vectors go through every
 * encoder and decoder. Further cases probe where the alphabets differ, letter case, and malformed
 * input that each decoder must refuse.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

// One RFC 4648 row: the plain text and its padded base32, padded base64 and unpadded base64url
// forms.
struct Vector {
  std::string plain, b32, b64, b64url;
};

// RFC 4648 test vectors.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "MY======", "Zg==", "Zg"},
    {"fo", "MZXQ====", "Zm8=", "Zm8"},
    {"foo", "MZXW6===", "Zm9v", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Encoding, RfcVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base32Encode(AsBytes(v.plain), true), v.b32);
    EXPECT_EQ(Base64Encode(AsBytes(v.plain)), v.b64);
    EXPECT_EQ(Base64UrlEncode(AsBytes(v.plain)), v.b64url);
    auto d32 = Base32Decode(v.b32);
    ASSERT_TRUE(d32.ok());
    EXPECT_EQ(AsChars(*d32), v.plain);
    auto d64 = Base64Decode(v.b64);
    ASSERT_TRUE(d64.ok());
    EXPECT_EQ(AsChars(*d64), v.plain);
    auto du = Base64UrlDecode(v.b64url);
    ASSERT_TRUE(du.ok());
    EXPECT_EQ(AsChars(*du), v.plain);
  }
}

// The bytes 0xfb 0xff 0xfe split into the six-bit groups 62, 63, 63, 62, the two values where the
// standard and URL alphabets differ. Base32 decoding also accepts lower-case, unpadded text.
TEST(Encoding, UrlAlphabetAndLowerCaseBase32) {
  Bytes b = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(Base64Encode(b), "+//+");
  EXPECT_EQ(Base64UrlEncode(b), "-__-");
  auto d = Base32Decode("mzxw6ytboi");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(AsChars(*d), "foobar");
}

TEST(Encoding, RejectsMalformedInput) {
  // Base64 needs a length that is a multiple of four, so "Zg" fails even though it is valid URL
  // form. Characters outside the alphabet, padding of the wrong length and padding alone also
  // fail.
  for (const char* bad : {"Zg", "Zm9v!", "Z===", "Zm9vYg=", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).ok());
  }
  // Unpadded base32 of 1, 3 or 6 characters cannot come from whole bytes, so it is refused. '1' is
  // outside the base32 alphabet.
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZ1W"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base32Decode(bad).ok());
  }
  // The URL decoder refuses '+', which belongs only to the standard alphabet.
  EXPECT_FALSE(Base64UrlDecode("ab+c").ok());
}

TEST(Encoding, HexRoundTripAndRejects) {
  // All 256 byte values go through hex and back, so every digit pair is exercised.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto back = HexDecode(HexEncode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  auto upper = HexDecode("00FFaB");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, (Bytes{0x00, 0xff, 0xab}));
  // An odd length, a non-hex digit, leading whitespace and a sign are each refused.
  for (const char* bad : {"0", "abc", "0g", " 00", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad).ok());
  }
}

}  // namespace
}  // namespace kivora
