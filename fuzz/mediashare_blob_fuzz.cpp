// Blob frames from every peer into one reassembler, with time passing between
// them. Input: a list of operations; most build well-formed frames so that the
// fuzzer reaches restarts, staleness and the limit on blobs in progress.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediashare/mediashare.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::chrono::steady_clock::time_point now{};
  mediashare::Assembler a([&] { return now; });
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    uint8_t op = next();
    now += std::chrono::seconds(next());
    Bytes frame;
    uint32_t total = 0;
    if (op & 1) {  // raw bytes as they come
      size_t len = std::min<size_t>(next(), size - i);
      frame.assign(data + i, data + i + len);
      i += len;
    } else {  // a well-formed header over small blobs
      std::string ref = "r" + std::to_string(next() % 80);
      total = (uint32_t{next()} << 4) + 1;
      uint32_t offset = uint32_t{next()} << 4;
      size_t len = next() % 64 + 1;
      frame = {mediashare::kFrameKind, static_cast<uint8_t>(ref.size())};
      frame.insert(frame.end(), ref.begin(), ref.end());
      for (uint32_t v : {total, offset}) {
        for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(v >> s));
      }
      frame.insert(frame.end(), len, op);
    }
    auto r = a.Add(frame);
    if (a.InProgress() > mediashare::kMaxInProgress) std::abort();
    if (r.ok() && r->Complete) {
      if (r->Blob.empty() || r->Blob.size() > mediashare::kMaxBlob) std::abort();
      if (total != 0 && r->Blob.size() != total) std::abort();
      if (!mediashare::ValidRef(r->Ref)) std::abort();
    }
  }
  return 0;
}
