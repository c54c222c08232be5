// The board channel's fragmentation. The stack carries at most about 256 KiB in
// one data-channel message, while board frames and full states can be several
// MiB. A message that fits and does not start with kFragmentTag travels as it
// is; any other message travels as fragments:
//
//   [kFragmentTag][flags][chunk]      flags bit 0: last fragment of the message
//
// The channel is ordered and reliable, and a sender never interleaves the
// fragments of two messages, so the receiver concatenates chunks until the
// last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"

namespace kivora::peer {

inline constexpr uint8_t kFragmentTag = 0xFF;
inline constexpr uint8_t kFragmentLast = 0x01;
// Fragment size on the wire: small enough that "control" messages on the same
// association do not wait long behind a board state.
inline constexpr size_t kFragmentSize = 64 * 1024;
// Reassembled messages beyond this are dropped: the far side cannot make us
// hold unbounded memory.
inline constexpr size_t kMaxBoardMessage = 64 * 1024 * 1024;

// Calls `send` once per wire message, in order; stops at the first false.
bool SplitBoardMessage(ByteView msg, const std::function<bool(ByteView wire)>& send);

// Reassembles wire messages from one channel. Not thread-safe: one channel's
// messages arrive on one thread.
class Reassembler {
 public:
  explicit Reassembler(size_t max_message = kMaxBoardMessage) : max_(max_message) {}
  // A complete message when `wire` finishes one. An unfinished message followed
  // by a plain one is discarded; so is one that grows beyond the limit.
  std::optional<Bytes> Push(ByteView wire);
  size_t Pending() const { return buf_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t max_;
  Bytes buf_;
  bool active_ = false;
  bool discarding_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace kivora::peer
