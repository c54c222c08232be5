// Board pictures travel beside the board, not inside it: a board object names
// its picture by a reference, and the picture itself is a PNG blob sent in
// chunks on the file channel. Blobs and PNG bytes come from peers, so every
// length is checked before memory is taken for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::mediashare {

// File transfer frames use 2 on the same channel.
inline constexpr uint8_t kFrameKind = 1;
inline constexpr size_t kMaxRefLen = 64;
inline constexpr size_t kMaxBlob = 32 * 1024 * 1024;
inline constexpr size_t kChunkSize = 16 * 1024;
inline constexpr size_t kMaxInProgress = 64;
inline constexpr std::chrono::seconds kStaleAfter{120};
inline constexpr int kMaxSide = 8192;
// Below 8192 x 8192: the decoded picture, not the PNG, is what takes the memory.
inline constexpr int64_t kMaxPixels = 41'943'040;

inline const Error kErrBadChunk = Error::New("mediashare: bozuk parça");
inline const Error kErrTooBig = Error::New("mediashare: resim çok büyük");
inline const Error kErrBadImage = Error::New("mediashare: resim bozuk");

// 1 to 64 bytes of a-z, 0-9, '-', '.', ':', '_'.
bool ValidRef(std::string_view ref);

// [1][n][ref][total u32 BE][offset u32 BE][chunk of 1..16384 bytes].
Result<std::vector<Bytes>> Frames(std::string_view ref, ByteView data);

// Reassembles blobs from every peer's frames. Chunks of one blob arrive in
// order; an offset-0 chunk (re)starts a blob, anything else out of place drops
// it. Safe to call from several threads.
class Assembler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Assembler(Clock now = std::chrono::steady_clock::now);

  struct Added {
    std::string Ref;
    bool Complete = false;
    Bytes Blob;  // the whole blob once complete
  };
  Result<Added> Add(ByteView frame);
  size_t InProgress() const;

 private:
  struct Part {
    uint32_t total = 0;
    Bytes buf;  // grows with the chunks: a peer cannot reserve memory it never sends
    std::chrono::steady_clock::time_point last;
  };
  mutable std::mutex mu_;
  std::map<std::string, Part, std::less<>> parts_;
  Clock now_;
};

// Straight (not premultiplied) RGBA, 4 bytes per pixel, rows top to bottom.
struct Image {
  Bytes RGBA;
  int W = 0;
  int H = 0;
};

// Fastest compression: pictures are encoded while the user waits.
Result<Bytes> EncodePNG(ByteView rgba, int w, int h);
// The header is checked before any pixel memory is taken.
Result<Image> DecodePNG(ByteView png);

}  // namespace kivora::mediashare
