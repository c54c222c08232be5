// Offers and file frames.
#include "base/encoding.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "filexfer/digest.h"
#include "filexfer/filexfer.h"
#include "filexfer/internal.h"

namespace kivora::filexfer {

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLen) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool Offer::Valid() const {
  // A name that cleans to nothing is refused, so a receiver always has a non-empty name to save
  // under. Only the digest's length is tested here.
  return ValidID(ID) && Size >= 1 && Size <= kMaxSize && SHA256.size() == 64 && !SanitizeName(Name).empty();
}

Result<Offer> NewOffer(std::string_view id, std::string_view name, ByteView data) {
  // Empty data and data over 50 MiB both give kErrTooBig.
  if (data.empty() || data.size() > static_cast<size_t>(kMaxSize)) return kErrTooBig;
  auto digest = Sha256Hex(data);
  if (!digest) return digest.error();
  Offer o;
  o.ID = std::string(id);
  o.Name = SanitizeName(name);
  o.Size = static_cast<int64_t>(data.size());
  o.SHA256 = std::move(*digest);
  return o;
}

std::string OfferToJson(const Offer& o) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(o.ID).Key("name").String(o.Name).Key("size").Int(o.Size).Key("sha256").String(o.SHA256);
  w.EndObject();
  return w.Take();
}

Result<Offer> OfferFromJson(std::string_view json) {
  auto j = ParseJsonObject(json, kErrBadOffer);
  if (!j) return j.error();
  Offer o;
  if (!ReadString(*j, "id", o.ID) || !ReadString(*j, "name", o.Name) || !ReadInt(*j, "size", o.Size) ||
      !ReadString(*j, "sha256", o.SHA256)) {
    // Only the presence and types of the four keys are checked; callers such as NewReceiver apply
    // Valid before using the offer.
    return kErrBadOffer;
  }
  return o;
}

Result<Bytes> FrameAt(std::string_view id, ByteView data, size_t offset) {
  if (!ValidID(id)) return kErrBadFrame;
  if (data.empty() || data.size() > static_cast<size_t>(kMaxSize)) return kErrTooBig;
  // The offset must lie inside data and on a chunk boundary. For 20000 bytes the only valid
  // offsets are 0 and 16384, and the second frame carries 3616 bytes.
  if (offset >= data.size() || offset % kChunkSize != 0) return kErrBadFrame;
  size_t len = std::min(kChunkSize, data.size() - offset);
  Bytes f;
  // The header is 2 bytes, then the ID, then 8 offset bytes. ValidID limits the ID to 40, so its
  // length fits the single length byte.
  f.reserve(2 + id.size() + 8 + len);
  f.push_back(kFrameKind);
  f.push_back(static_cast<uint8_t>(id.size()));
  f.insert(f.end(), id.begin(), id.end());
  // This writes the offset most significant byte first, eight bytes in all.
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(uint64_t{offset} >> shift));
  f.insert(f.end(), data.begin() + static_cast<ptrdiff_t>(offset),
           data.begin() + static_cast<ptrdiff_t>(offset + len));
  return f;
}

Result<std::vector<Bytes>> Frames(std::string_view id, ByteView data) {
  if (!ValidID(id)) return kErrBadFrame;
  if (data.empty() || data.size() > static_cast<size_t>(kMaxSize)) return kErrTooBig;
  std::vector<Bytes> frames;
  // This is a ceiling division: 20000 bytes need (20000 + 16383) / 16384 = 2 frames.
  frames.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  for (size_t off = 0; off < data.size(); off += kChunkSize) {
    auto f = FrameAt(id, data, off);
    if (!f) return f.error();
    frames.push_back(std::move(*f));
  }
  return frames;
}

Result<FileFrame> ParseFrame(ByteView frame) {
  // At least 3 bytes are needed so that frame[1] can be read safely.
  if (frame.size() < 3 || frame[0] != kFrameKind) return kErrBadFrame;
  size_t n = frame[1];
  // n + 11 covers 2 header bytes, n ID bytes, 8 offset bytes and at least one chunk byte. The
  // chunk's upper length is not checked here; the receiver bounds it by the bytes still expected.
  if (frame.size() < n + 11) return kErrBadFrame;
  std::string_view id = AsChars(frame.subspan(2, n));
  if (!ValidID(id)) return kErrBadFrame;
  uint64_t off = 0;
  for (size_t i = 0; i < 8; ++i) off = (off << 8) | frame[2 + n + i];
  FileFrame f;
  f.ID = std::string(id);
  f.Offset = static_cast<int64_t>(off);  // beyond 2^63 it turns negative and never matches
  // The chunk is a view into the caller's buffer, with no copy made.
  f.Chunk = frame.subspan(10 + n);
  return f;
}

}  // namespace kivora::filexfer
