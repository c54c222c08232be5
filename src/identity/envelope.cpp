/*
 * Builds, signs, verifies and decodes the signalling envelope and the small bodies it carries.
 * Encode writes the members in one fixed order, and Signable is that text with "sig" as null, so
 * Sign, Verify and any receiver compute the same bytes from the same fields. ParseEnvelope reads
 * envelope text in a single scan without a tree and compacts the body, so that Verify can
 * recompute what the sender signed. NewEnvelope checks and compacts the body before calling Sign.
 * Each body type pairs a JsonWriter encoder with a Parse that goes through BodyObject.
 */
#include "identity/envelope.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_scan.h"
#include "base/json_writer.h"

namespace kivora::identity {
namespace {

const Error kErrEnvelope = Error::New("identity: geçersiz zarf");
const Error kErrBody = Error::New("identity: gövde JSON değil");
const Error kErrSign = Error::New("identity: imzalanamadı");

// An empty byte field is written as null; any other is written as base64 text.
void WriteBytes(JsonWriter& w, const Bytes& b) {
  if (b.empty()) {
    w.Null();
  } else {
    w.Base64(b);
  }
}

// The member order here is part of the signed bytes: reordering keys changes Signable, and
// verification then fails against peers that keep this order. With withSig false, "sig" is null
// whatever Sig holds.
std::string Encode(const Envelope& e, bool withSig) {
  JsonWriter w;
  w.BeginObject();
  w.Key("v").Int(e.V);
  w.Key("t").String(e.T);
  w.Key("from").String(e.From);
  w.Key("dev");
  WriteBytes(w, e.Dev);
  w.Key("cert");
  WriteCert(w, e.Cert);
  w.Key("to").String(e.To);
  w.Key("room").String(e.Room);
  // The body goes in as raw JSON text, not quoted, so it must already be in the compact form that
  // receivers reproduce.
  w.Key("body").Raw(e.Body);
  w.Key("sig");
  if (withSig) {
    WriteBytes(w, e.Sig);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// A body record's JSON: an object, or null for the empty record.
std::optional<nlohmann::json> BodyObject(std::string_view json) {
  auto j = ParseJson(json);
  // Only an object or null passes; text that does not parse, or an array, string or number body,
  // gives nullopt.
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return j;
}

}  // namespace

Bytes Envelope::Signable() const { return ToBytes(Encode(*this, false)); }

std::string Envelope::Json() const { return Encode(*this, true); }

Error Envelope::Sign(const Device& dev) {
  // Dev and Cert must be set before Signable is computed, because both are members of the signed
  // text; signing first would cover the old values.
  Dev = dev.Pub;
  Cert = dev.Cert;
  Sig = dev.Sign(Signable());
  // An empty signature means the device key was malformed or libsodium was unusable.
  if (Sig.empty()) return kErrSign;
  return {};
}

// Each check ties one link: the person key vouches for the device key, the person key's
// fingerprint is the claimed sender, the envelope's device key is the certified one, and the
// device signature covers the recomputed bytes. Any failure returns false without saying which.
bool Envelope::Verify() const {
  if (!VerifyDeviceCert(Cert)) return false;
  if (Fingerprint(Cert.PersonPub) != From) return false;
  if (Dev != Cert.DevicePub) return false;
  return VerifySignature(Dev, Signable(), Sig);
}

// One pass over the text without a tree: the relay decodes every envelope it
// forwards. The verdicts are those of the tree readers (base/json_scan.h).
Result<Envelope> ParseEnvelope(std::string_view json) {
  // Raw member texts; a repeated key counts with its last value.
  std::string_view v, t, from, dev, cert, to, room, body, sig;
  bool ok = ScanJsonObject(json, [&](std::string_view key, std::string_view raw) {
    if (key == "v") v = raw;
    else if (key == "t") t = raw;
    else if (key == "from") from = raw;
    else if (key == "dev") dev = raw;
    else if (key == "cert") cert = raw;
    else if (key == "to") to = raw;
    else if (key == "room") room = raw;
    else if (key == "body") body = raw;
    else if (key == "sig") sig = raw;
  });
  if (!ok) return kErrEnvelope;
  Envelope e;
  // A member that is missing reaches these readers as an empty view. Verify later recomputes
  // Signable from the parsed fields, so an envelope that parses with altered values still fails
  // there.
  if (!ReadRawInt(v, e.V) || !ReadRawString(t, e.T) || !ReadRawString(from, e.From) || !ReadRawBase64(dev, e.Dev) ||
      !ReadRawString(to, e.To) || !ReadRawString(room, e.Room) || !ReadRawBase64(sig, e.Sig)) {
    return kErrEnvelope;
  }
  // An absent member and an explicit null are treated alike: both leave the field at its default.
  auto present = [](std::string_view raw) { return !raw.empty() && raw != "null"; };
  if (present(cert)) {
    // The scan already accepted the envelope, so a cert that is not an object is caught here by
    // its first character.
    if (cert[0] != '{') return kErrEnvelope;
    std::string_view devicePub, personPub, name, issuedAt, certSig;
    // Already validated with the envelope; this only picks the members.
    (void)ScanJsonObject(cert, [&](std::string_view key, std::string_view raw) {
      if (key == "device_pub") devicePub = raw;
      else if (key == "person_pub") personPub = raw;
      else if (key == "name") name = raw;
      else if (key == "issued_at") issuedAt = raw;
      else if (key == "sig") certSig = raw;
    });
    DeviceCert& c = e.Cert;
    if (!ReadRawBase64(devicePub, c.DevicePub) || !ReadRawBase64(personPub, c.PersonPub) ||
        !ReadRawString(name, c.Name) || !ReadRawInt(issuedAt, c.IssuedAt) || !ReadRawBase64(certSig, c.Sig)) {
      return kErrEnvelope;
    }
  }
  // The body is compacted so that the Signable recomputed on receipt matches what the sender
  // signed; an absent or null body stays empty.
  if (present(body)) e.Body = CompactJson(body);
  return e;
}

Result<Envelope> NewEnvelope(const Person& me, std::string_view type, std::string_view to, std::string_view room,
                             std::string_view body) {
  // Invalid body text is refused before anything is signed; an empty body means none.
  if (!body.empty() && !nlohmann::json::accept(body)) return kErrBody;
  Envelope e;
  e.T = std::string(type);
  e.From = me.ID();
  e.To = std::string(to);
  e.Room = std::string(room);
  e.Body = body.empty() ? std::string() : CompactJson(body);
  // A body whose compact form is null is stored as empty, the same as no body, so both encode
  // identically.
  if (e.Body == "null") e.Body.clear();
  if (Error err = e.Sign(me.Device)) return err;
  return e;
}

std::string Hello::Json() const { return JsonWriter().BeginObject().Key("nonce").String(Nonce).EndObject().Take(); }

Result<Hello> Hello::Parse(std::string_view json) {
  auto j = BodyObject(json);
  Hello h;
  if (!j || !ReadString(*j, "nonce", h.Nonce)) return kErrEnvelope;
  return h;
}

std::string Challenge::Json() const {
  return JsonWriter().BeginObject().Key("t").String(T).Key("nonce").String(Nonce).EndObject().Take();
}

Result<Challenge> Challenge::Parse(std::string_view json) {
  auto j = BodyObject(json);
  Challenge c;
  // Clearing the default means a frame without "t" reads back as empty rather than "challenge", so
  // the caller can tell a real challenge from another object.
  c.T.clear();
  if (!j || !ReadString(*j, "t", c.T) || !ReadString(*j, "nonce", c.Nonce)) return kErrEnvelope;
  return c;
}

std::string SDP::Json() const {
  return JsonWriter().BeginObject().Key("type").String(Type).Key("sdp").String(Sdp).EndObject().Take();
}

Result<SDP> SDP::Parse(std::string_view json) {
  auto j = BodyObject(json);
  SDP s;
  if (!j || !ReadString(*j, "type", s.Type) || !ReadString(*j, "sdp", s.Sdp)) return kErrEnvelope;
  return s;
}

std::string JoinOffer::Json() const {
  JsonWriter w;
  // The SDP is nested as an object, not as a string that holds JSON.
  w.BeginObject().Key("sdp").Raw(SDP.Json()).Key("token").String(Token);
  if (!Name.empty()) w.Key("name").String(Name);
  return w.EndObject().Take();
}

Result<JoinOffer> JoinOffer::Parse(std::string_view json) {
  auto j = BodyObject(json);
  JoinOffer o;
  if (!j || !ReadString(*j, "token", o.Token) || !ReadString(*j, "name", o.Name)) return kErrEnvelope;
  // Only an object body is searched. A missing "sdp" leaves SDP empty, while one that is neither
  // an object nor null fails the whole offer.
  if (auto s = j->find("sdp"); j->is_object() && s != j->end()) {
    auto sdp = SDP::Parse(s->dump());
    if (!sdp.ok()) return kErrEnvelope;
    o.SDP = std::move(*sdp);
  }
  return o;
}

std::string Refusal::Json() const {
  return JsonWriter().BeginObject().Key("reason").String(Reason).EndObject().Take();
}

Result<Refusal> Refusal::Parse(std::string_view json) {
  auto j = BodyObject(json);
  Refusal r;
  if (!j || !ReadString(*j, "reason", r.Reason)) return kErrEnvelope;
  return r;
}

}  // namespace kivora::identity
