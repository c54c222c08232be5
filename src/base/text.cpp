/*
 * Converts between UTF-8 bytes and code points, and builds display names on top of that
 * conversion. CutChars and SanitizeName both decode with DecodeUtf8, work on code points, and
 * re-encode with EncodeUtf8, so any malformed byte in a re-encoded result comes out as U+FFFD.
 */
#include "base/text.h"

namespace kivora {

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Each pass consumes n bytes. n is 1 for ASCII and for any byte that starts no valid sequence,
  // so one bad byte yields exactly one U+FFFD and decoding resumes at the next byte.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t n = 1;
    // cont checks both the input's end and the 10xxxxxx pattern, so a sequence cut off at the end
    // falls through to U+FFFD.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      cp = ((c & 0x1F) << 6) | bits(1);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      char32_t v = ((c & 0x0F) << 12) | (bits(1) << 6) | bits(2);
      // Refuses overlong forms (E0 80 80 gives 0) and the surrogates D800 to DFFF; n stays 1, so
      // only the lead byte is replaced.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        n = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      char32_t v = ((c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        n = 4;
      }
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string CutChars(std::string_view s, size_t n) {
  std::u32string cps = DecodeUtf8(s);
  // When nothing is cut, the input bytes come back unchanged, invalid ones included.
  if (cps.size() <= n) return std::string(s);
  cps.resize(n);
  return EncodeUtf8(cps);
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

bool Invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::u32string CollapseTrim(const std::u32string& in) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : in) {
    if (IsUnicodeSpace(c)) {
      // Blanks before the first kept character never set the flag, and trailing ones are dropped,
      // because only a following non-space writes the blank.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::u32string cps;
  for (char32_t c : DecodeUtf8(name)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      cps.push_back(' ');
    } else if (!Invisible(c)) {
      cps.push_back(c);
    }
  }
  std::u32string out = CollapseTrim(cps);
  // Cutting at 40 can leave a trailing blank, so the result is collapsed again and may end up 39
  // long.
  if (out.size() > 40) out = CollapseTrim(out.substr(0, 40));
  return EncodeUtf8(out);
}

}  // namespace kivora
