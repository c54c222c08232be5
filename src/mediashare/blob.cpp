// Blob frames and their reassembly.
#include <algorithm>

#include "mediashare/mediashare.h"

namespace kivora::mediashare {
namespace {

// Reads big-endian; the caller passes at least four bytes.
uint32_t ReadU32(ByteView b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

bool ValidRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxRefLen) return false;
  for (char c : ref) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Frame layout: a kind byte, a ref length byte, the ref, the total size and the offset as
// big-endian 32-bit values, then the chunk. For ref "a" and 5 bytes of data that is one 16-byte
// frame; data two and a half chunks long gives three frames.
Result<std::vector<Bytes>> Frames(std::string_view ref, ByteView data) {
  if (!ValidRef(ref)) return kErrBadChunk;
  if (data.empty() || data.size() > kMaxBlob) return kErrTooBig;
  std::vector<Bytes> frames;
  frames.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  for (size_t off = 0; off < data.size(); off += kChunkSize) {
    size_t len = std::min(kChunkSize, data.size() - off);
    Bytes& f = frames.emplace_back();
    f.reserve(10 + ref.size() + len);
    f.push_back(kFrameKind);
    f.push_back(static_cast<uint8_t>(ref.size()));
    f.insert(f.end(), ref.begin(), ref.end());
    PutU32(f, static_cast<uint32_t>(data.size()));
    PutU32(f, static_cast<uint32_t>(off));
    f.insert(f.end(), data.begin() + off, data.begin() + off + len);
  }
  return frames;
}

Assembler::Assembler(Clock now) : now_(std::move(now)) {}

size_t Assembler::InProgress() const {
  std::lock_guard lock(mu_);
  return parts_.size();
}

Result<Assembler::Added> Assembler::Add(ByteView frame) {
  if (frame.size() <= 2 || frame[0] != kFrameKind) return kErrBadChunk;
  size_t n = frame[1];
  // A frame needs the kind byte, the length byte, the ref and both 32-bit fields; requiring n + 11
  // bytes also demands at least one data byte.
  if (frame.size() < n + 11) return kErrBadChunk;
  std::string_view ref = AsChars(frame.subspan(2, n));
  if (!ValidRef(ref)) return kErrBadChunk;
  uint32_t total = ReadU32(frame.subspan(2 + n, 4));
  uint32_t offset = ReadU32(frame.subspan(6 + n, 4));
  ByteView chunk = frame.subspan(10 + n);
  // The sum is widened to 64 bits so that a huge offset cannot wrap past the check.
  if (total < 1 || total > kMaxBlob || uint64_t{offset} + chunk.size() > total) return kErrBadChunk;

  std::lock_guard lock(mu_);
  auto now = now_();
  auto it = parts_.find(ref);
  if (offset != 0) {
    if (it == parts_.end()) return kErrBadChunk;
    // Chunks must arrive in order with no gap or repeat; any mismatch drops the partial blob.
    if (it->second.total != total || offset != it->second.buf.size()) {
      parts_.erase(it);
      return kErrBadChunk;
    }
  } else {
    // A restart replaces the unfinished blob at once: its old bytes must never
    // be completed by the new sender's later chunks, whatever happens next.
    if (it != parts_.end()) parts_.erase(it);
    std::erase_if(parts_, [&](const auto& kv) { return now - kv.second.last > kStaleAfter; });
    // The limit counts the blobs still in progress after stale ones are pruned.
    if (parts_.size() >= kMaxInProgress) return kErrTooBig;
    it = parts_.emplace(std::string(ref), Part{total, {}, now}).first;
  }

  Part& p = it->second;
  size_t need = p.buf.size() + chunk.size();
  // Capacity doubles but never goes beyond total, which need cannot exceed because offset plus
  // chunk size was checked against it.
  if (need > p.buf.capacity()) p.buf.reserve(std::min<size_t>(p.total, std::max(need, 2 * p.buf.capacity())));
  p.buf.insert(p.buf.end(), chunk.begin(), chunk.end());
  p.last = now;
  // For a total of 10 sent as 6 and then 4 bytes, the first call returns unfinished, and the
  // second returns all 10 bytes and forgets the ref.
  if (p.buf.size() < p.total) return Added{std::string(ref), false, {}};
  Added done{std::string(ref), true, std::move(p.buf)};
  parts_.erase(it);
  return done;
}

}  // namespace kivora::mediashare
