// Nostr events (NIP-01) signed with BIP-340 Schnorr signatures over secp256k1,
// subscription filters, and the JSON messages exchanged with relays. The relay
// connections themselves are in pool.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::nostr {

struct Event {
  std::string ID;         // "id": lower-case hex of the event hash
  std::string PubKey;     // "pubkey": x-only public key, 64 hex
  int64_t CreatedAt = 0;  // "created_at": Unix seconds
  int64_t Kind = 0;       // "kind"
  std::vector<std::vector<std::string>> Tags;  // "tags"
  std::string Content;    // "content"
  std::string Sig;        // "sig": 128 hex

  // The hash matches ID, and Sig is a valid signature by PubKey over it.
  bool Verify() const;
  // The event object, strings quoted as in the hash serialisation.
  std::string Json() const;
};

// What the event ID hashes: [0,pubkey,created_at,kind,tags,content] without
// white space; strings escape only \b \t \n \f \r, quote, backslash and other
// control characters (as \u00xx); invalid UTF-8 becomes U+FFFD.
std::string Serialize(const Event& ev);
std::array<uint8_t, 32> Hash(const Event& ev);

// An ephemeral secp256k1 key; never stored.
class Key {
 public:
  static Result<Key> New();
  // From a 32-byte secret (tests and reference peers).
  static Result<Key> FromSecret(ByteView secret);
  ~Key();
  Key(const Key&);
  Key& operator=(const Key&);

  // The x-only public key in lower-case hex (64 characters).
  const std::string& PubKey() const { return pub_; }
  // Completes the event: CreatedAt (when 0) = now, PubKey, ID and Sig.
  Error Sign(Event& ev) const;

 private:
  Key() = default;
  std::array<uint8_t, 96> keypair_{};  // secp256k1_keypair, opaque
  std::string pub_;
};

// One subscription filter. JSON keys are sorted: "#<tag>" (when Tag is set),
// "kinds", "since" (when above 0).
struct Filter {
  std::vector<int64_t> Kinds;
  std::string Tag;  // a single tag letter, or empty
  std::vector<std::string> Vals;
  int64_t Since = 0;
  std::string Json() const;
};

// Client -> relay messages. The subscription ID is always "n", so each REQ
// replaces the previous one.
inline constexpr std::string_view kSubID = "n";
std::string ReqMessage(const Filter& f);
std::string EventMessage(const Event& ev);
std::string AuthMessage(const Event& ev);

// A relay -> client message the client acts on; anything else is ignored.
struct RelayMessage {
  enum class Type { kEvent, kOk, kClosed, kAuth, kNotice };
  Type type = Type::kNotice;
  Event event;         // kEvent (decoded, not verified)
  std::string id;      // kOk: event ID; kClosed: subscription ID
  bool accepted = false;  // kOk
  std::string text;    // kOk, kClosed, kNotice: the message; kAuth: the challenge
};

// Nothing for messages to ignore: not a JSON array of at least two elements
// starting with a string, an unknown type, an "OK" without exactly four
// elements, an "EVENT" whose event does not decode.
std::optional<RelayMessage> ParseRelayMessage(std::string_view text);

Result<Event> ParseEvent(std::string_view json);

}  // namespace kivora::nostr
