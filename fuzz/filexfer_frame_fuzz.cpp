// What a peer sends on the file channel and in its offers: file frames and the
// offer JSON. A parsed frame must describe bytes inside the frame itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filexfer/filexfer.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto f = filexfer::ParseFrame(in);
  if (f.ok()) {
    if (f->ID.empty() || f->ID.size() > filexfer::kMaxIDLen || f->Chunk.empty()) std::abort();
    if (f->Chunk.data() + f->Chunk.size() != data + size) std::abort();
    // Cutting the chunk again gives the same frame when it sits at a chunk boundary.
    if (f->Offset == 0 && f->Chunk.size() <= filexfer::kChunkSize) {
      auto again = filexfer::Frames(f->ID, f->Chunk);
      if (!again.ok() || again->size() != 1 || Bytes(in.begin(), in.end()) != again->front()) std::abort();
    }
  }
  auto o = filexfer::OfferFromJson(AsChars(in));
  if (o.ok()) {
    auto back = filexfer::OfferFromJson(filexfer::OfferToJson(*o));
    if (!back.ok() || back->ID != o->ID || back->Name != o->Name || back->Size != o->Size ||
        back->SHA256 != o->SHA256) {
      std::abort();
    }
    (void)o->Valid();
  }
  return 0;
}
