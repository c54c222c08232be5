/*
 * Builds, hashes, signs and checks Nostr events, and writes or reads the JSON messages that carry
 * them. One hand-written JSON writer (Quote and WriteTags) produces both the hashed serialisation
 * and the event object, so strings are escaped the same way in both. Signing and verification
 * share one process-wide libsecp256k1 context. Keys hold the library's opaque keypair as raw bytes
 * and wipe every temporary copy. DecodeEvent checks field types but not signatures, so callers
 * must call Verify themselves.
 */
#include "net/nostr/nostr.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_read.h"
#include "base/random.h"
#include "base/text.h"

namespace kivora::nostr {
namespace {

// Key stores the keypair in a 96-byte array and memcpys it in and out, so a size change in the
// library's type fails the build instead of truncating the copy.
static_assert(sizeof(secp256k1_keypair) == 96);

const Error kErrKey = Error::New("nostr: anahtar oluşturulamadı");
const Error kErrSign = Error::New("nostr: imzalanamadı");
const Error kErrEvent = Error::New("nostr: geçersiz olay");

// One context for the process, randomised once against side channels; after
// that it is only read, which libsecp256k1 allows from any thread.
const secp256k1_context* Ctx() {
  // The function-local static creates the context once, even when the first calls race from
  // several threads.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint8_t seed[32];
    // RandomFill returns a set Error on failure, so the context is randomised only when all 32
    // seed bytes were drawn.
    if (!RandomFill(seed)) {
      // Randomisation only hardens the context; it works without it.
      [[maybe_unused]] int randomized = secp256k1_context_randomize(c, seed);
    }
    return c;
  }();
  return ctx;
}

void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Escapes one code point. Only the characters named in the switch get short escapes, and
  // everything else at or above 0x20 is written as itself.
  auto put = [&](char32_t c) {
    switch (c) {
      case '\b': out += "\\b"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\f': out += "\\f"; return;
      case '\r': out += "\\r"; return;
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += EncodeUtf8(std::u32string_view(&c, 1));
    }
  };
  // Input that is pure ASCII skips UTF-8 decoding. Because the direct path runs only then, a
  // negative signed char never reaches put, and every byte at 0x80 or above goes through
  // DecodeUtf8.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : s) put(static_cast<char32_t>(c));
  } else {
    for (char32_t c : DecodeUtf8(s)) put(c);
  }
  out.push_back('"');
}

void WriteTags(std::string& out, const std::vector<std::vector<std::string>>& tags) {
  out.push_back('[');
  // Writes no white space: tags {{"p","x"},{}} become [["p","x"],[]].
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    for (size_t k = 0; k < tags[i].size(); ++k) {
      if (k > 0) out.push_back(',');
      Quote(out, tags[i][k]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// All six scalar fields are required with their JSON types. A missing or null "tags" gives no
// tags, and a null tag becomes an empty one. Any other wrong type rejects the whole event.
Result<Event> DecodeEvent(const nlohmann::json& j) {
  if (!j.is_object()) return kErrEvent;
  Event ev;
  if (!ReadString(j, "id", ev.ID) || !ReadString(j, "pubkey", ev.PubKey) || !ReadInt(j, "created_at", ev.CreatedAt) ||
      !ReadInt(j, "kind", ev.Kind) || !ReadString(j, "content", ev.Content) || !ReadString(j, "sig", ev.Sig)) {
    return kErrEvent;
  }
  if (auto t = j.find("tags"); t != j.end() && !t->is_null()) {
    if (!t->is_array()) return kErrEvent;
    for (const auto& tag : *t) {
      std::vector<std::string> vals;
      if (!tag.is_null()) {
        if (!tag.is_array()) return kErrEvent;
        for (const auto& v : tag) {
          if (!v.is_string()) return kErrEvent;
          vals.push_back(v.get<std::string>());
        }
      }
      ev.Tags.push_back(std::move(vals));
    }
  }
  return ev;
}

// Wraps an event as ["TYPE",{...}], for example ["EVENT",{"id":...}].
std::string Message(std::string_view type, const Event& ev) {
  std::string out = "[";
  Quote(out, type);
  out += ",";
  out += ev.Json();
  out += "]";
  return out;
}

}  // namespace

// For example, PubKey "ab", CreatedAt 5, Kind 1, Tags {{"p","x"}} and Content "hi" give
// [0,"ab",5,1,[["p","x"]],"hi"].
std::string Serialize(const Event& ev) {
  std::string out = "[0,";
  Quote(out, ev.PubKey);
  out += "," + std::to_string(ev.CreatedAt) + "," + std::to_string(ev.Kind) + ",";
  WriteTags(out, ev.Tags);
  out += ",";
  Quote(out, ev.Content);
  out += "]";
  return out;
}

std::array<uint8_t, 32> Hash(const Event& ev) {
  std::string s = Serialize(ev);
  std::array<uint8_t, 32> h{};
  // sodium_init returns 1 on repeated calls, so only a negative result stops the hash.
  if (sodium_init() < 0) return h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return h;
}

bool Event::Verify() const {
  auto h = Hash(*this);
  // The cheap hash check runs before the signature check. It is an exact string compare, so an ID
  // written in upper-case hex fails against HexEncode's output.
  if (HexEncode(h) != ID) return false;
  auto pub = HexDecode(PubKey);
  auto sig = HexDecode(Sig);
  if (!pub.ok() || pub->size() != 32 || !sig.ok() || sig->size() != 64) return false;
  secp256k1_xonly_pubkey xpub;
  if (!secp256k1_xonly_pubkey_parse(Ctx(), &xpub, pub->data())) return false;
  return secp256k1_schnorrsig_verify(Ctx(), sig->data(), h.data(), h.size(), &xpub) == 1;
}

std::string Event::Json() const {
  std::string out = "{\"id\":";
  Quote(out, ID);
  out += ",\"pubkey\":";
  Quote(out, PubKey);
  out += ",\"created_at\":" + std::to_string(CreatedAt) + ",\"kind\":" + std::to_string(Kind) + ",\"tags\":";
  WriteTags(out, Tags);
  out += ",\"content\":";
  Quote(out, Content);
  out += ",\"sig\":";
  Quote(out, Sig);
  out += "}";
  return out;
}

Result<Key> Key::FromSecret(ByteView secret) {
  if (secret.size() != 32) return kErrKey;
  Key k;
  secp256k1_keypair kp;
  // keypair_create refuses a zero secret or one at or beyond the group order. New relies on that
  // refusal to draw again.
  if (!secp256k1_keypair_create(Ctx(), &kp, secret.data())) return kErrKey;
  secp256k1_xonly_pubkey xpub;
  uint8_t pub[32];
  if (!secp256k1_keypair_xonly_pub(Ctx(), &xpub, nullptr, &kp) ||
      !secp256k1_xonly_pubkey_serialize(Ctx(), pub, &xpub)) {
    return kErrKey;
  }
  // The library struct is copied into the Key, then the stack copy is wiped.
  std::memcpy(k.keypair_.data(), &kp, sizeof kp);
  sodium_memzero(&kp, sizeof kp);
  k.pub_ = HexEncode(ByteView(pub, 32));
  return k;
}

Result<Key> Key::New() {
  // A random 32-byte string is a valid secret unless it is zero or beyond the
  // group order, which almost never happens; draw again then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t secret[32];
    if (Error e = RandomFill(secret)) return Error::Wrap(kErrKey, "nostr: anahtar oluşturulamadı: " + e.Text());
    auto k = FromSecret(ByteView(secret, 32));
    sodium_memzero(secret, sizeof secret);
    if (k.ok()) return k;
  }
  return kErrKey;
}

// Copies duplicate the secret bytes, and each copy's destructor wipes its own.
Key::~Key() { sodium_memzero(keypair_.data(), keypair_.size()); }
Key::Key(const Key&) = default;
Key& Key::operator=(const Key&) = default;

Error Key::Sign(Event& ev) const {
  // Only FromSecret sets pub_, so an empty pub_ means no keypair was ever loaded.
  if (pub_.empty()) return kErrSign;
  if (ev.CreatedAt == 0) {
    ev.CreatedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // CreatedAt and PubKey must be set before hashing because both are part of the serialisation.
  ev.PubKey = pub_;
  auto h = Hash(ev);
  uint8_t aux[32], sig[64];
  // Fresh auxiliary randomness is drawn for each signature. If it cannot be drawn, signing fails.
  if (RandomFill(aux)) return kErrSign;
  secp256k1_keypair kp;
  // The keypair is copied back into the library type only for this call, and the copy is wiped
  // right after.
  std::memcpy(&kp, keypair_.data(), sizeof kp);
  int ok = secp256k1_schnorrsig_sign32(Ctx(), sig, h.data(), &kp, aux);
  sodium_memzero(&kp, sizeof kp);
  if (!ok) return kErrSign;
  // ID and Sig are written only on success. After a failure the event keeps its new CreatedAt and
  // PubKey but its old ID and Sig.
  ev.ID = HexEncode(h);
  ev.Sig = HexEncode(ByteView(sig, 64));
  return {};
}

std::string Filter::Json() const {
  std::string out = "{";
  // For example, Tag "p", Vals {"x"}, Kinds {1} and Since 0 give {"#p":["x"],"kinds":[1]}. "kinds"
  // is always written, even as [].
  if (!Tag.empty()) {
    Quote(out, "#" + Tag);
    out += ":[";
    for (size_t i = 0; i < Vals.size(); ++i) {
      if (i > 0) out += ",";
      Quote(out, Vals[i]);
    }
    out += "],";
  }
  out += "\"kinds\":[";
  for (size_t i = 0; i < Kinds.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(Kinds[i]);
  }
  out += "]";
  // Since is left out when it is 0 or negative.
  if (Since > 0) out += ",\"since\":" + std::to_string(Since);
  out += "}";
  return out;
}

// Produces ["REQ","n",{filter}].
std::string ReqMessage(const Filter& f) {
  std::string out = "[\"REQ\",";
  Quote(out, kSubID);
  return out + "," + f.Json() + "]";
}

std::string EventMessage(const Event& ev) { return Message("EVENT", ev); }
std::string AuthMessage(const Event& ev) { return Message("AUTH", ev); }

Result<Event> ParseEvent(std::string_view json) {
  auto j = ParseJson(json);
  if (!j) return kErrEvent;
  return DecodeEvent(*j);
}

std::optional<RelayMessage> ParseRelayMessage(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_array() || j->size() < 2 || !(*j)[0].is_string()) return std::nullopt;
  const std::string& type = (*j)[0].get_ref<const std::string&>();
  // Yields an empty string for an index past the end or a non-string element, so optional text
  // fields never fail the parse.
  auto str = [&](size_t i) -> std::string {
    return i < j->size() && (*j)[i].is_string() ? (*j)[i].get<std::string>() : std::string();
  };
  RelayMessage m;
  if (type == "EVENT") {
    if (j->size() < 3) return std::nullopt;
    auto ev = DecodeEvent((*j)[2]);
    if (!ev.ok()) return std::nullopt;
    m.type = RelayMessage::Type::kEvent;
    // For EVENT, element 1 is the subscription ID the relay sent.
    m.id = str(1);
    m.event = std::move(*ev);
  } else if (type == "OK") {
    // The boolean at index 2 is the relay's verdict; any other type rejects the message.
    if (j->size() != 4 || !(*j)[2].is_boolean()) return std::nullopt;
    m.type = RelayMessage::Type::kOk;
    m.id = str(1);
    m.accepted = (*j)[2].get<bool>();
    m.text = str(3);
  } else if (type == "CLOSED") {
    // CLOSED and NOTICE accept a missing or non-string text and read it as empty.
    m.type = RelayMessage::Type::kClosed;
    m.id = str(1);
    m.text = str(2);
  } else if (type == "AUTH") {
    // AUTH needs its challenge as a string, because the reply signs it.
    if (!(*j)[1].is_string()) return std::nullopt;
    m.type = RelayMessage::Type::kAuth;
    m.text = str(1);
  } else if (type == "NOTICE") {
    m.type = RelayMessage::Type::kNotice;
    m.text = str(1);
  } else {
    return std::nullopt;
  }
  return m;
}

}  // namespace kivora::nostr
