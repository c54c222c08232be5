// Decoders of text that arrives from outside: base32/64, RFC 3339 times, UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)kivora::Base32Decode(s);
  if (auto b = kivora::Base64Decode(s); b.ok()) {
    // Whatever decodes must encode and decode to the same bytes again.
    auto again = kivora::Base64Decode(kivora::Base64Encode(*b));
    if (!again.ok() || *again != *b) __builtin_trap();
  }
  (void)kivora::Base64UrlDecode(s);
  (void)kivora::ParseRFC3339(s);
  (void)kivora::SanitizeName(s);
  std::string out;
  kivora::AppendJsonString(out, s);
  return 0;
}
