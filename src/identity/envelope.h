// The signed signalling message. The device signs the compact JSON of the
// envelope with "sig" written as null; receivers recompute those bytes from the
// fields they received, so the encoding rules are part of the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/identity.h"

namespace kivora::identity {

// Envelope types.
inline constexpr std::string_view kTypeOffer = "offer";    // joiner -> host: JoinOffer
inline constexpr std::string_view kTypeAnswer = "answer";  // host -> joiner: SDP "answer"
inline constexpr std::string_view kTypeRefuse = "refuse";  // host -> joiner: Refusal
inline constexpr std::string_view kTypeJoin = "join";      // client -> relay server: Hello

struct Envelope {
  int64_t V = 1;       // "v"
  std::string T;       // "t": type
  std::string From;    // "from": sender person ID
  Bytes Dev;           // "dev": sender device public key
  DeviceCert Cert;     // "cert"
  std::string To;      // "to": recipient person ID; empty only in the relay login
  std::string Room;    // "room"
  std::string Body;    // "body": compact JSON text; empty for none (null)
  Bytes Sig;           // "sig": device signature over Signable()

  // The compact JSON of this envelope with "sig" as null.
  Bytes Signable() const;
  // Sets Dev and Cert from `dev` and signs; fails only on a malformed device key.
  Error Sign(const Device& dev);
  // The certificate verifies, names From, matches Dev, and Sig covers Signable().
  // Version, room and recipient are the caller's business.
  bool Verify() const;
  // Compact JSON.
  std::string Json() const;
};

// Decodes an envelope; the body keeps the sender's JSON (compacted). Does not verify.
Result<Envelope> ParseEnvelope(std::string_view json);

// A signed envelope from `me`: V 1, From = own person ID, `body` is JSON text
// (empty for none) and must be valid JSON.
Result<Envelope> NewEnvelope(const Person& me, std::string_view type, std::string_view to, std::string_view room,
                             std::string_view body);

// Envelope bodies. Each writes compact JSON with its keys in the order listed
// and decodes leniently: unknown keys are ignored, missing ones stay empty.
struct Hello {
  std::string Nonce;  // "nonce": echoes the relay's challenge
  std::string Json() const;
  static Result<Hello> Parse(std::string_view json);
};

// The relay server's first frame: a bare object, not an envelope.
struct Challenge {
  std::string T = "challenge";  // "t"
  std::string Nonce;            // "nonce"
  std::string Json() const;
  static Result<Challenge> Parse(std::string_view json);
};

struct SDP {
  std::string Type;  // "type": "offer" or "answer"
  std::string Sdp;   // "sdp": session description text
  std::string Json() const;
  static Result<SDP> Parse(std::string_view json);
};

struct JoinOffer {
  identity::SDP SDP;  // "sdp"
  std::string Token;  // "token": the invite token
  std::string Name;   // "name": display name, omitted when empty
  std::string Json() const;
  static Result<JoinOffer> Parse(std::string_view json);
};

struct Refusal {
  std::string Reason;  // "reason": "locked" or "full"
  std::string Json() const;
  static Result<Refusal> Parse(std::string_view json);
};

}  // namespace kivora::identity
