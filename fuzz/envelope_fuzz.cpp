// Signed records that arrive from peers and clients: envelopes (parse and
// verify), control messages and bodies, device certificates, mailbox records
// and signed request headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/ctl.h"
#include "identity/envelope.h"
#include "net/mailbox/mailbox.h"
#include "net/reqauth/reqauth.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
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
