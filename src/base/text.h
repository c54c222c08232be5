// Text helpers shared by the interface and the Core.
#pragma once

#include <string>
#include <string_view>

namespace kivora {

// The display-name rule: control characters become blanks, zero-width and
// direction marks are dropped, white space collapses to one blank and is trimmed,
// and the result is at most 40 characters.
std::string SanitizeName(std::string_view name);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string DecodeUtf8(std::string_view s);
std::string EncodeUtf8(std::u32string_view s);
// One code point (at most U+10FFFF) as UTF-8 at the end of `out`. Inline:
// text decoding in the CRDT calls it per character.
inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t c);

// At most `n` code points of `s`, never cutting one in half.
std::string CutChars(std::string_view s, size_t n);

}  // namespace kivora
