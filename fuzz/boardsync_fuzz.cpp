// Frames arrive from every peer: the host's engine must refuse or merge any
// bytes without crashing, and keep working for the next frame.
#include <cstddef>
#include <cstdint>

#include "boardsync/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivora;
  boardsync::Config cfg;
  cfg.Me = "HOST";
  cfg.Host = "HOST";
  size_t emitted = 0;
  cfg.Emit = [&](const board::Op& op) {
    board::Board b = board::NewBoard("r", "t");
    b.Apply(op, "HOST");
    ++emitted;
  };
  cfg.Accept = [](const std::string&, const std::string& page) { return page == "p0"; };
  boardsync::Engine eng(cfg);
  // The input is a sequence of frames, each prefixed by a two-byte length.
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    kivora::ByteView frame(data + pos, n);
    auto f = boardsync::ParseFrame(frame);
    std::string from = f ? f->author : "L";
    (void)eng.Remote(from, frame);
    pos += n;
  }
  (void)eng.FullState();
  return 0;
}
