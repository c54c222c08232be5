/*
 * Implements the lib0 encoder and decoder methods that are too long to sit inline, plus UTF-8
 * validation and UTF-8/UTF-16 conversion. Encoder methods append to one growing byte buffer.
 * Decoder methods advance a cursor over borrowed input and throw DecodeError when bytes run out or
 * a value breaks the format. ValidUtf8 and SanitizeUtf8 share SeqLen for the per-sequence checks,
 * Decoder::VarString relies on ValidUtf8, and Encoder::VarString16 goes through Utf16To8.
 */
#include "crdt/lib0.h"

#include <bit>

#include "base/text.h"

namespace kivora::crdt::lib0 {

// Negative values store their magnitude; -(n + 1) + 1 avoids overflow on the most negative int64.
// Example: 100 gives 0xA4 (continuation bit, low six bits 36) then 0x01, and -5 gives the single
// byte 0x45. A zero with negative_zero set is written as 0x40.
void Encoder::VarInt(int64_t n, bool negative_zero) {
  bool negative = n < 0 || negative_zero;
  uint64_t num = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  buf_.push_back(static_cast<uint8_t>((num > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (num & 0x3f)));
  num >>= 6;
  while (num > 0) {
    buf_.push_back(static_cast<uint8_t>((num > 0x7f ? 0x80 : 0) | (num & 0x7f)));
    num >>= 7;
  }
}

void Encoder::VarString16(std::u16string_view s) {
  std::string u8 = Utf16To8(s);
  VarString(u8);
}

// Writes the IEEE bits most significant byte first, so the output is big-endian whatever the host
// order. Float64 and BigInt64 do the same over eight bytes, the latter in two's complement.
void Encoder::Float32(float f) {
  uint32_t v = std::bit_cast<uint32_t>(f);
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

void Encoder::Float64(double d) {
  uint64_t v = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

void Encoder::BigInt64(int64_t n) {
  uint64_t v = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

// The shift check runs before each OR, so at most seven continuation bytes are accepted (shifts 6
// through 48). The final check rejects anything above kMaxSafeInteger. The sign comes only from
// bit 6 of the first byte.
int64_t Decoder::VarInt(bool* negative_zero) {
  uint8_t r = Byte();
  uint64_t num = r & 0x3f;
  bool negative = (r & 0x40) != 0;
  unsigned shift = 6;
  while (r & 0x80) {
    r = Byte();
    if (shift > 53) throw DecodeError("integer out of range");
    num |= static_cast<uint64_t>(r & 0x7f) << shift;
    shift += 7;
  }
  if (num > kMaxSafeInteger) throw DecodeError("integer out of range");
  if (negative_zero) *negative_zero = negative && num == 0;
  return negative ? -static_cast<int64_t>(num) : static_cast<int64_t>(num);
}

// The view points into the decoder's input and is usable only while that buffer lives.
std::string_view Decoder::VarString() {
  std::string_view s = VarBytesView();
  if (!ValidUtf8(s)) throw DecodeError("invalid UTF-8 string");
  return s;
}

float Decoder::Float32() {
  if (Remaining() < 4) throw DecodeError("unexpected end of input");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | *p_++;
  return std::bit_cast<float>(v);
}

double Decoder::Float64() {
  if (Remaining() < 8) throw DecodeError("unexpected end of input");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *p_++;
  return std::bit_cast<double>(v);
}

int64_t Decoder::BigInt64() {
  if (Remaining() < 8) throw DecodeError("unexpected end of input");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *p_++;
  return static_cast<int64_t>(v);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t SeqLen(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes, so any non-ASCII byte ends the fast path
      // whatever the byte order, and SeqLen checks from there.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    size_t l = SeqLen(s, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

// Invalid input is rebuilt one sequence at a time. Each byte that starts no valid sequence becomes
// the UTF-8 form of U+FFFD, and scanning resumes at the next byte. Example: "a\xFFb" gives "a",
// U+FFFD, "b".
std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t l = SeqLen(s, i);
    if (l == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, l));
      i += l;
    }
  }
  return out;
}

// Decodes by lead byte without validating, so the input must already be valid UTF-8.
std::u16string Utf8To16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xe0 && i + 1 < n) {
      cp = ((c & 0x1f) << 6) | (p[i + 1] & 0x3f);
      i += 2;
    } else if (c < 0xf0 && i + 2 < n) {
      cp = ((c & 0x0f) << 12) | ((p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3f);
      i += 3;
    } else if (i + 3 < n) {
      cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3f) << 12) | ((p[i + 2] & 0x3f) << 6) | (p[i + 3] & 0x3f);
      i += 4;
    } else {
      cp = 0xfffd;
      i = n;
    }
    // Code points above the BMP become a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600;
    // 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16To8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate directly followed by a low one forms a pair; any other surrogate
    // becomes U+FFFD.
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp <= 0xdfff) {
      cp = 0xfffd;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Each non-continuation byte starts a code point, and four-byte leads need a surrogate pair,
    // so they count two. Example: "a", "é", U+1F600 gives 1 + 1 + 2 = 4.
    if ((c & 0xc0) != 0x80) n += (c >= 0xf0) ? 2 : 1;
  }
  return n;
}

}  // namespace kivora::crdt::lib0
