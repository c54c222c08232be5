// Signed records that arrive from peers and clients: envelopes (parse and
// verify), control messages and bodies, device certificates, mailbox records
// and signed request headers. Envelopes are also decoded through a parsed tree,
// the way they were read before the one-pass decoder, and both must agree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "identity/ctl.h"
#include "identity/envelope.h"
#include "net/mailbox/mailbox.h"
#include "net/reqauth/reqauth.h"

using namespace kivora;

namespace {

// The envelope read from a nlohmann tree plus the raw member texts.
std::optional<identity::Envelope> TreeDecode(std::string_view json) {
  auto j = ParseJson(json);
  if (!j || !j->is_object()) return std::nullopt;
  auto raw = JsonRawMembers(json);
  if (!raw.ok()) return std::nullopt;
  identity::Envelope e;
  if (!ReadInt(*j, "v", e.V) || !ReadString(*j, "t", e.T) || !ReadString(*j, "from", e.From) ||
      !ReadBase64(*j, "dev", e.Dev) || !ReadString(*j, "to", e.To) || !ReadString(*j, "room", e.Room) ||
      !ReadBase64(*j, "sig", e.Sig)) {
    return std::nullopt;
  }
  if (auto c = j->find("cert"); c != j->end() && !c->is_null()) {
    auto cert = identity::DecodeCert(*c);
    if (!cert.ok()) return std::nullopt;
    e.Cert = std::move(*cert);
  }
  if (auto b = raw->find("body"); b != raw->end() && b->second != "null") e.Body = CompactJson(b->second);
  return e;
}

bool Same(const identity::Envelope& a, const identity::Envelope& b) {
  const auto &x = a.Cert, &y = b.Cert;
  return a.V == b.V && a.T == b.T && a.From == b.From && a.Dev == b.Dev && a.To == b.To && a.Room == b.Room &&
         a.Body == b.Body && a.Sig == b.Sig && x.DevicePub == y.DevicePub && x.PersonPub == y.PersonPub &&
         x.Name == y.Name && x.IssuedAt == y.IssuedAt && x.Sig == y.Sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  {
    auto fast = identity::ParseEnvelope(s);
    auto tree = TreeDecode(s);
    // The tree reader stops at a NUL byte after the object; the one-pass
    // decoder refuses what follows it instead of passing it on unread.
    if (s.find('\0') != std::string_view::npos) tree.reset();
    if (fast.ok() != tree.has_value()) __builtin_trap();
    if (tree && !Same(*fast, *tree)) __builtin_trap();
  }
  if (auto e = identity::ParseEnvelope(s); e.ok()) {
    (void)e->Verify();
    // What decodes re-encodes to a fixed point.
    std::string once = e->Json();
    auto again = identity::ParseEnvelope(once);
    if (!again.ok() || again->Json() != once) __builtin_trap();
    (void)identity::JoinOffer::Parse(e->Body);
  }
  if (auto c = identity::ParseCtl(s); c.ok()) {
    (void)identity::RosterBody::Parse(c->Payload);
    (void)identity::RequestBody::Parse(c->Payload);
    (void)identity::ByeBody::Parse(c->Payload);
    if (!identity::ParseCtl(c->Json()).ok()) __builtin_trap();
  }
  (void)identity::Challenge::Parse(s);
  (void)identity::Hello::Parse(s);
  (void)identity::ParseCert(s);
  if (auto m = mailbox::Parse(s); m.ok()) {
    if (!mailbox::Parse(m->Json()).ok()) __builtin_trap();
  }

  // Request headers: three values separated by line feeds.
  size_t a = s.find('\n');
  size_t b = a == std::string_view::npos ? a : s.find('\n', a + 1);
  if (b != std::string_view::npos) {
    auto bv = [](std::string_view v) { return boost::beast::string_view(v.data(), v.size()); };
    boost::beast::http::fields h;
    h.set(bv(reqauth::kCertHeader), bv(s.substr(0, a)));
    h.set(bv(reqauth::kTimeHeader), bv(s.substr(a + 1, b - a - 1)));
    h.set(bv(reqauth::kSigHeader), bv(s.substr(b + 1)));
    auto r = reqauth::Verify(h, "GET", "/mb/x?since=1", TimePoint(std::chrono::seconds(1700000000)));
    if (r.ok()) __builtin_trap();  // nobody can sign without a key
  }
  return 0;
}
