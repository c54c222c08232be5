// Updates and state vectors from peers: whatever the bytes, the document
// answers with an error or applies them, and what it then encodes is valid.
#include <cstddef>
#include <cstdint>

#include "crdt/doc.h"
#include "crdt/ydoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivora;
  using namespace kivora::crdt;
  ByteView input(data, size);
  auto opened = Doc::OpenDoc();
  if (!opened.ok()) __builtin_trap();
  Doc& doc = **opened;
  // Some content of our own for the input to meet.
  auto m = doc.Map("obj");
  doc.Transact(std::string("me"), [&] {
    m.Set("a", Any("x"));
    doc.Text("t").Insert(0, "hello");
    doc.Array("arr").Insert(0, {Any(1), Any(2)});
  });
  (void)doc.ApplyUpdate(input, std::string("peer"));
  (void)doc.ApplyUpdate(input);  // duplicates must be harmless
  (void)doc.Diff(input);
  (void)doc.Undo("me");
  (void)doc.HasPending();
  // Our own encoding of the result must always be accepted again.
  Bytes state = doc.State();
  auto copy = Doc::OpenDoc();
  if (!copy.ok() || !(*copy)->ApplyUpdate(state).ok()) {
    if (state.size() <= kMaxUpdateBytes) __builtin_trap();
  }
  for (const Bytes& piece : doc.StatePieces(256)) {
    auto y = y::DecodeUpdate(piece);
    if (!y.ok()) __builtin_trap();
  }
  (void)m.Keys();
  (void)doc.Text("t").String();
  return 0;
}
