// The STUN/TURN message parser and ChannelData framing on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "relay/turn/stun.h"

using namespace kivora::relay::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivora::ByteView d(data, size);
  auto m = Parse(d);
  if (m.ok()) {
    (void)m->Text(attr::kUsername);
    (void)m->U32(attr::kLifetime);
    (void)m->XorAddress(attr::kXorPeerAddress);
    (void)m->XorAddresses(attr::kXorPeerAddress);
    static const kivora::Bytes key = LongTermKey("1:u", "kivora", "pw");
    (void)m->CheckIntegrity(key);
    // Whatever parsed must build back into something that parses.
    Builder b(m->method, m->cls, m->txid);
    for (const auto& a : m->attrs) b.Add(a.type, a.value);
    b.Integrity(key).Fingerprint();
    if (!Parse(b.bytes()).ok()) __builtin_trap();
  }
  (void)ParseChannelData(d);
  return 0;
}
