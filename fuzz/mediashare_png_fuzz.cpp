// PNG bytes from a peer. A decoded picture is within the limits and its
// pixels fill it exactly; small ones survive our own encoder unchanged.
// Chunk checksums are repaired before decoding so that mutations reach the
// chunk parsers and the image data instead of stopping at the checksum test.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mediashare/mediashare.h"

using namespace kivora;

namespace {

void RepairChecksums(Bytes& b) {
  size_t pos = 8;
  while (pos + 12 <= b.size()) {
    uint64_t len = (uint64_t{b[pos]} << 24) | (uint64_t{b[pos + 1]} << 16) | (uint64_t{b[pos + 2]} << 8) | b[pos + 3];
    if (len > b.size() - pos - 12) return;
    uLong crc = crc32(0, b.data() + pos + 4, static_cast<uInt>(len + 4));
    size_t at = pos + 8 + static_cast<size_t>(len);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    pos = at + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, data + size);
  if (size > 0 && (data[0] & 1)) RepairChecksums(in);  // sometimes leave them as they are
  auto img = mediashare::DecodePNG(in);
  if (!img.ok()) return 0;
  if (img->W < 1 || img->H < 1 || img->W > mediashare::kMaxSide || img->H > mediashare::kMaxSide ||
      int64_t{img->W} * img->H > mediashare::kMaxPixels) {
    std::abort();
  }
  if (img->RGBA.size() != static_cast<size_t>(img->W) * img->H * 4) std::abort();
  if (int64_t{img->W} * img->H <= 4096) {
    auto png = mediashare::EncodePNG(img->RGBA, img->W, img->H);
    if (!png.ok()) std::abort();
    auto back = mediashare::DecodePNG(*png);
    if (!back.ok() || back->RGBA != img->RGBA || back->W != img->W || back->H != img->H) std::abort();
  }
  return 0;
}
