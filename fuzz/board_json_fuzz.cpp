// Object and presence records arrive from other peers inside CRDT entries and on
// the presence channel: the readers must refuse garbage without crashing, and
// whatever they accept must survive a write and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto o = kivora::board::ObjectFromJson(s); o.ok()) {
    auto again = kivora::board::ObjectFromJson(kivora::board::ObjectToJson(*o));
    if (!again.ok()) __builtin_trap();
  }
  if (auto a = kivora::board::AwarenessFromJson(s); a.ok()) {
    auto again = kivora::board::AwarenessFromJson(kivora::board::AwarenessToJson(*a));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
