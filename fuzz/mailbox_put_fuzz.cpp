// The mailbox deposit check on arbitrary request bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto c = kivora::relay::CheckPut("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", body, 1700000000);
  if (c.ok) {
    // An accepted envelope is stored re-encoded; that form must pass the same check.
    auto again = kivora::relay::CheckPut("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", c.env.Json(), 1700000000);
    if (!again.ok) __builtin_trap();
  } else if (c.refusal.status != 400) {
    __builtin_trap();
  }
  return 0;
}
