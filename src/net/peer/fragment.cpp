/*
 * Splits board messages into tagged fragments and joins them back. The sender emits each fragment
 * through a callback and stops at the first refusal. The receiver keeps a buffer between calls,
 * plus two flags: one says a message is under way, the other says it is being discarded. A plain
 * wire message passes through at once, while a fragment is buffered until one arrives with the
 * last flag.
 */
#include "net/peer/fragment.h"

#include <algorithm>

namespace kivora::peer {

bool SplitBoardMessage(ByteView msg, const std::function<bool(ByteView wire)>& send) {
  // A message that is empty, too long, or starts with the tag byte cannot travel plain. It falls
  // through to fragmenting, so the receiver never mistakes it for a fragment.
  if (!msg.empty() && msg.size() <= kFragmentSize && msg[0] != kFragmentTag) return send(msg);
  // Two bytes of each fragment go to the tag and flags. A 150000-byte message therefore becomes
  // chunks of 65534, 65534 and 18932 bytes, and only the third carries kFragmentLast.
  constexpr size_t kChunk = kFragmentSize - 2;
  Bytes wire;
  wire.reserve(kFragmentSize);
  size_t off = 0;
  // The do-while sends an empty message as a single tag-and-last fragment with no chunk, which
  // Push turns back into an empty message.
  do {
    size_t n = std::min(kChunk, msg.size() - off);
    bool last = off + n == msg.size();
    wire.assign({kFragmentTag, static_cast<uint8_t>(last ? kFragmentLast : 0)});
    wire.insert(wire.end(), msg.begin() + off, msg.begin() + off + n);
    if (!send(wire)) return false;
    off += n;
  } while (off < msg.size());
  return true;
}

std::optional<Bytes> Reassembler::Push(ByteView wire) {
  if (wire.empty() || wire[0] != kFragmentTag) {
    // A plain message arriving mid-sequence ends the unfinished one. It counts as dropped, and the
    // plain message is still returned.
    if (active_) {
      ++dropped_;
      buf_.clear();
      active_ = discarding_ = false;
    }
    return Bytes(wire.begin(), wire.end());
  }
  if (wire.size() < 2) {  // a tag without flags is no fragment of ours
    ++dropped_;
    buf_.clear();
    active_ = discarding_ = false;
    return std::nullopt;
  }
  bool last = (wire[1] & kFragmentLast) != 0;
  ByteView chunk = wire.subspan(2);
  active_ = true;
  if (!discarding_) {
    // Once the limit is passed, the buffer is freed and later chunks are ignored until the last
    // fragment. That keeps memory at most max_, and the whole message is counted once as dropped.
    if (buf_.size() + chunk.size() > max_) {
      discarding_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
    } else {
      buf_.insert(buf_.end(), chunk.begin(), chunk.end());
    }
  }
  if (!last) return std::nullopt;
  bool dropped = discarding_;
  active_ = discarding_ = false;
  if (dropped) {
    ++dropped_;
    return std::nullopt;
  }
  Bytes out;
  // Swapping hands over the data and leaves buf_ empty for the next message.
  out.swap(buf_);
  return out;
}

}  // namespace kivora::peer
