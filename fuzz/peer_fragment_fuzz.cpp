// The board channel's reassembly takes whatever the far side sends: feed it
// arbitrary wire messages, and check that any message survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/peer/fragment.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Wire messages: [len u16][bytes]...
  peer::Reassembler r(1 << 16);
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = data[off] | (data[off + 1] << 8);
    off += 2;
    if (len > size - off) len = size - off;
    auto out = r.Push(ByteView(data + off, len));
    if (out && out->size() > (1 << 16)) std::abort();  // the limit holds
    off += len;
  }
  // Any input as one message comes back unchanged.
  ByteView msg(data, size);
  peer::Reassembler back;
  std::optional<Bytes> got;
  int parts = 0;
  peer::SplitBoardMessage(msg, [&](ByteView wire) {
    ++parts;
    if (wire.size() > peer::kFragmentSize) std::abort();
    got = back.Push(wire);
    return true;
  });
  if (!got || *got != Bytes(msg.begin(), msg.end()) || parts == 0) std::abort();
  return 0;
}
