// File names from a peer: whatever comes in, the cleaned name is one plain
// entry of the download folder, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "filexfer/filexfer.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string clean = filexfer::SanitizeName(name);
  if (filexfer::SanitizeName(clean) != clean) std::abort();
  (void)filexfer::Risky(name);
  if (clean.empty()) return 0;
  if (clean == "." || clean == "..") std::abort();
  if (clean.front() == '.' || clean.front() == ' ' || clean.back() == '.' || clean.back() == ' ') std::abort();
  std::u32string chars = DecodeUtf8(clean);
  if (EncodeUtf8(chars) != clean) std::abort();  // valid UTF-8 only
  if (chars.size() > filexfer::kMaxNameChars + 1) std::abort();  // +1: the device-name prefix
  for (char32_t c : chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
        c == '"' || c == '<' || c == '>' || c == '|' || c == 0x202E || c == 0x200B || c == 0xFEFF) {
      std::abort();
    }
  }
  return 0;
}
