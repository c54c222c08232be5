// Messages from Nostr relays: relay messages, events (decoding, verification,
// hashing of whatever strings they carry).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/nostr/nostr.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto m = nostr::ParseRelayMessage(s); m && m->type == nostr::RelayMessage::Type::kEvent) {
    if (m->event.Verify()) {
      // A verified event keeps verifying after our own wire form.
      auto again = nostr::ParseEvent(m->event.Json());
      if (!again.ok() || !again->Verify()) __builtin_trap();
    }
  }
  if (auto ev = nostr::ParseEvent(s); ev.ok()) {
    (void)nostr::Serialize(*ev);
    (void)ev->Verify();
  }
  // Arbitrary bytes as content: serialisation never fails and stays valid JSON text.
  nostr::Event raw;
  raw.Content = std::string(s);
  auto back = nostr::ParseEvent(raw.Json());
  if (!back.ok()) __builtin_trap();
  return 0;
}
