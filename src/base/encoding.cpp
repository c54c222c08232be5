/*
 * Encodes bytes as base32, standard or URL-safe base64, and hex text, and decodes them back,
 * returning one shared error per scheme for malformed input. Each decoder looks characters up in a
 * 256-entry reverse table, built once per alphabet as a function-local static, where -1 marks
 * characters outside the alphabet. Both base64 variants share one encode helper and one decode
 * helper, which take the alphabet and padding rule as parameters. Base32 and hex have their own
 * bit loops.
 */
#include "base/encoding.h"

#include <array>

namespace kivora {
namespace {

// Each error is created once, so every failure within a scheme returns the same identity, and
// callers can match it with Is.
const Error kErrBase32 = Error::New("base32: geçersiz girdi");
const Error kErrBase64 = Error::New("base64: geçersiz girdi");
const Error kErrHex = Error::New("hex: geçersiz girdi");

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps every byte value to its index in `alphabet`, or to -1. With fold_case, the lower-case twin
// of each upper-case letter gets the same index, so base32 'a' decodes like 'A'.
std::array<int8_t, 256> ReverseTable(const char* alphabet, size_t n, bool fold_case) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (fold_case && c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<int8_t>(i);
  }
  return t;
}

// Packs each three input bytes into a 24-bit number and emits four 6-bit indexes. Example: "Man"
// (0x4D 0x61 0x6E) gives v = 0x4D616E, indexes 19, 22, 5 and 46, so the output is "TWFu".
std::string B64Encode(ByteView data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // A 1-byte tail yields two characters and a 2-byte tail yields three. With padding, the output
  // length is therefore always a multiple of four.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Strips at most two trailing '=' before validating. A remainder of 1 modulo 4 is refused because
// one leftover character carries only 6 bits, which cannot complete a byte.
Result<Bytes> B64Decode(std::string_view text, const std::array<int8_t, 256>& rev, bool pad_required) {
  size_t len = text.size();
  if (pad_required && len % 4 != 0) return kErrBase64;
  size_t padding = 0;
  while (len > 0 && text[len - 1] == '=' && padding < 2) {
    --len;
    ++padding;
  }
  // Padding, when present, must complete a 4-character group. For example, "QQ=" is refused while
  // "QQ==" is accepted.
  if (padding > 0 && (len + padding) % 4 != 0) return kErrBase64;
  if (len % 4 == 1) return kErrBase64;
  Bytes out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Shifts 6 bits per character into `acc` and emits a byte whenever 8 or more bits are pending.
  // The 2 or 4 bits left at the end are discarded.
  for (size_t i = 0; i < len; ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return kErrBase64;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace

// Takes in 8 bits per byte and emits one character per 5 bits, then shifts any 1 to 4 leftover
// bits left to fill a last character. Example: 0xFF emits index 31 ('7'), then its leftover bits
// 111 become 11100 = 28 ('4'), giving "74", or "74======" when padded.
std::string Base32Encode(ByteView data, bool pad) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  if (pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

// Strips any number of trailing '='. Remainders of 1, 3 or 6 characters modulo 8 cannot encode a
// whole number of bytes, so they are refused.
Result<Bytes> Base32Decode(std::string_view text) {
  static const auto rev = ReverseTable(kB32, 32, true);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return kErrBase32;
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return kErrBase32;
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string Base64Encode(ByteView data) { return B64Encode(data, kB64, true); }
std::string Base64UrlEncode(ByteView data) { return B64Encode(data, kB64Url, false); }

// This standard form requires padded input whose length is a multiple of four.
Result<Bytes> Base64Decode(std::string_view text) {
  static const auto rev = ReverseTable(kB64, 64, false);
  return B64Decode(text, rev, true);
}

// This URL-safe form accepts input with or without padding.
Result<Bytes> Base64UrlDecode(std::string_view text) {
  static const auto rev = ReverseTable(kB64Url, 64, false);
  return B64Decode(text, rev, false);
}

// Writes each byte as two digits, high nibble first; for example, 0xA5 becomes "a5".
std::string HexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Odd lengths are refused before decoding. Any non-hex character fails the whole call, and no
// partial output is returned.
Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return kErrHex;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return kErrHex;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kivora
