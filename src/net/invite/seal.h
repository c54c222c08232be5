// Room secrecy. Every signalling message that crosses a public medium is sealed
// with a key derived from the room ID and published under a tag that changes
// every 600 s, so outsiders can neither read it nor tell its room, while
// members find their room's messages among all others.
//
// Sealed text: base64( nonce(24) | XChaCha20-Poly1305( rawDEFLATE9( compact
// JSON of the signed envelope ) ) | tag(16) ), no associated data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "identity/envelope.h"

namespace kivora::invite {

inline const Error kErrTooBig = Error::New("netsync: zarf çok büyük");
inline const Error kErrSealed = Error::New("invite: mühürlü zarf açılamadı");

// The largest envelope JSON that opens.
inline constexpr size_t kMaxEnvelope = 262144;
inline constexpr std::chrono::seconds kTagPeriod{600};

using RoomKey = std::array<uint8_t, 32>;

struct RoomKeys {
  RoomKey Envelope;  // encrypts sealed envelopes
  RoomKey Tag;       // makes the room tags
};

// HKDF-SHA-256 over the room ID with the program's fixed salt and info labels.
Result<RoomKeys> DeriveRoomKeys(std::string_view roomID);

// 32 lower-case hex characters for the 600-second bucket that holds `t`.
std::string RoomTag(const RoomKey& tagKey, TimePoint t);

// A signed envelope from `me`, sealed. Fails only when the body is not JSON or
// the random source fails.
Result<std::string> Seal(const RoomKey& envelopeKey, const identity::Person& me, std::string_view type,
                         std::string_view to, std::string_view room, std::string_view body);

// The envelope inside `sealed` when every check passes: decryption, at most
// kMaxEnvelope bytes inflated (kErrTooBig beyond; inflation stops there), a
// verified signature, and addressed to `me`. Callers drop failures silently.
Result<identity::Envelope> Open(const RoomKey& envelopeKey, const identity::Person& me, std::string_view sealed);

}  // namespace kivora::invite
