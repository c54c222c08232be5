/*
 * Checks the request signing and verification pair: Sign writes certificate, time and signature
 * headers onto a Beast header, and Verify reads them back against a clock and returns the signer's
 * ID. Each test builds a request through Signed at a fixed instant, then reads the header values,
 * shifts the verifier's clock, rewrites one header, or passes another method and target to the
 * Verify overload that takes them. Every rejection is expected as the one kErrInvalid error with
 * one fixed text, so a caller cannot tell a bad certificate, time or signature apart.
 */
#include "net/reqauth/reqauth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encoding.h"
#include "identity/fixture.h"

namespace kivora::reqauth {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using kivora::testing::FixturePerson;

// Beast has its own string_view type; this wraps data and size without copying, so the source text
// must outlive the result.
boost::beast::string_view BV(std::string_view s) { return boost::beast::string_view(s.data(), s.size()); }

// Signing instant shared by the tests; the time header is compared against this count of seconds.
const TimePoint kT0{std::chrono::seconds(1700000000)};

// Puts method and target on the request line, then signs for the fixture person's device. The path
// is passed separately, so a target with a query can be signed over its path alone. A failed Sign
// is recorded as a test failure, but the header is still returned.
http::request_header<> Signed(std::string_view method, std::string_view target, std::string_view path,
                              TimePoint at) {
  http::request_header<> req;
  req.method_string(BV(method));
  req.target(BV(target));
  EXPECT_TRUE(Sign(req, FixturePerson().Device, method, path, at).ok());
  return req;
}

// Beast looks names up case-insensitively, and a missing header yields an empty view.
std::string_view Get(const http::fields& h, std::string_view name) {
  auto v = h[BV(name)];
  return std::string_view(v.data(), v.size());
}

TEST(ReqAuth, HeadersCarryCertTimeAndLabelledSignature) {
  identity::Person p = FixturePerson();
  // Signed 999 ms past kT0, yet the time header below reads whole seconds, so the fraction is
  // dropped before signing.
  auto req = Signed("GET", "/mb/X", "/mb/X", kT0 + 999ms);
  EXPECT_EQ(Get(req, "X-Kivora-Time"), "1700000000");
  EXPECT_EQ(Get(req, "X-Kivora-Cert"), Base64UrlEncode(AsBytes(identity::EncodeCert(p.Device.Cert))));
  // The signed text: the fixed eight-character label, method, path and time,
  // each on its own line.
  std::string text = "KVREQ-v1\nGET\n/mb/X\n1700000000";
  // The signature is a detached Ed25519 signature over the text; decoded from base64url it must be
  // 64 bytes.
  auto sig = Base64UrlDecode(Get(req, "X-Kivora-Sig"));
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), AsBytes(text).data(), text.size(), p.Device.Pub.data()), 0);
  // Both base64url values are unpadded: neither contains '='.
  for (std::string_view h : {"X-Kivora-Cert", "X-Kivora-Sig"}) EXPECT_EQ(Get(req, h).find('='), std::string::npos);

  // The verifier clock is 999 ms behind the signing instant and is still accepted; the result is
  // the fixture person's ID.
  auto who = Verify(req, kT0);
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(*who, testing::kFixtureID);
}

TEST(ReqAuth, TimeWindowIsInclusiveAt300Seconds) {
  struct Case {
    std::chrono::seconds skew;
    bool ok;
  };
  // Skew is verifier time minus signed time. ±300 s pass and ±301 s fail, so the bound is |skew|
  // <= 300 on both sides; one day ahead is a far case of the same rule.
  const Case cases[] = {{0s, true}, {300s, true}, {-300s, true}, {301s, false}, {-301s, false}, {86400s, false}};
  for (const auto& c : cases) {
    auto req = Signed("PUT", "/mb/X", "/mb/X", kT0);
    // now - t = skew
    auto r = Verify(req, kT0 + c.skew);
    EXPECT_EQ(r.ok(), c.ok) << c.skew.count();
    if (!r.ok()) {
      // A time outside the window gives the same invalid error as a forged signature.
      EXPECT_TRUE(r.error().Is(kErrInvalid));
    }
  }
}

TEST(ReqAuth, SignatureCoversMethodAndPathButNotQuery) {
  // The signature covers /mb/ABCD, while the target also carries ?since=5.
  auto req = Signed("GET", "/mb/ABCD?since=5", "/mb/ABCD", kT0);
  EXPECT_TRUE(Verify(req, kT0).ok());
  // A changed query and a fragment still verify, because only the path is signed.
  EXPECT_TRUE(Verify(req, "GET", "/mb/ABCD?since=99#x", kT0).ok());
  // An absolute URL is reduced to its path before comparison.
  EXPECT_TRUE(Verify(req, "GET", "https://relay.example/mb/ABCD?since=1", kT0).ok());
  EXPECT_TRUE(Verify(req, "GET", "/mb/%41BCD", kT0).ok());  // the path is compared unescaped
  // Replayed elsewhere: another path or method fails.
  EXPECT_FALSE(Verify(req, "GET", "/mb/ABCE", kT0).ok());
  EXPECT_FALSE(Verify(req, "GET", "/turn-cred", kT0).ok());
  EXPECT_FALSE(Verify(req, "DELETE", "/mb/ABCD", kT0).ok());
  // A broken escape at the end of the path fails as well.
  EXPECT_FALSE(Verify(req, "GET", "/mb/ABCD%4", kT0).ok());
  // The same headers are accepted again within the window (no nonce).
  EXPECT_TRUE(Verify(req, kT0 + 10s).ok());
}

TEST(ReqAuth, HeaderNamesAreCaseInsensitive) {
  // Rebuilds the signed request with every header name lower-cased and the same values.
  auto req = Signed("GET", "/turn-cred", "/turn-cred", kT0);
  http::request_header<> lower;
  lower.method_string("GET");
  lower.target("/turn-cred");
  for (std::string_view h : {"X-Kivora-Cert", "X-Kivora-Time", "X-Kivora-Sig"}) {
    std::string name(h);
    // The cast to unsigned char avoids passing a negative char to tolower, which is undefined.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.set(name, BV(Get(req, h)));
  }
  EXPECT_TRUE(Verify(lower, kT0).ok());
}

TEST(ReqAuth, EveryBadHeaderIsTheOneError) {
  identity::Person p = FixturePerson();
  identity::Person other = FixturePerson();
  // The other person's device gets a different key pair from seed 50.
  testing::SeedKeys(50, other.Device.Pub, other.Device.Priv);  // a key the certificate does not name
  identity::DeviceCert renamed = p.Device.Cert;
  // Changing the name after signing breaks the certificate's own signature.
  renamed.Name = "x";

  struct Case {
    const char* what;
    std::string header, value;
  };
  // Over the same method, path and time as the request below, but made with the other key: well
  // formed, yet not the certified key.
  std::string otherSig;
  {
    http::fields h;
    ASSERT_TRUE(Sign(h, other.Device, "GET", "/p", kT0).ok());
    otherSig = std::string(Get(h, "X-Kivora-Sig"));
  }
  // Each case replaces one header of an otherwise valid request; an empty value leaves that header
  // blank. Trailing spaces keep the certificate JSON valid but push it past 4096 bytes, so only
  // the size limit can reject it. Exponent, fraction and hexadecimal time forms are rejected, as
  // are the lowest 64-bit value and a 20-digit number, so only a plain signed decimal integer
  // passes.
  const Case cases[] = {
      {"no cert", "X-Kivora-Cert", ""},
      {"cert not base64url", "X-Kivora-Cert", "%%%"},
      {"cert padded", "X-Kivora-Cert", Base64UrlEncode(AsBytes(identity::EncodeCert(p.Device.Cert))) + "="},
      {"cert not JSON", "X-Kivora-Cert", Base64UrlEncode(AsBytes("nope"))},
      {"cert over 4096 bytes", "X-Kivora-Cert",
       Base64UrlEncode(AsBytes(identity::EncodeCert(p.Device.Cert) + std::string(4096, ' ')))},
      {"cert signature broken", "X-Kivora-Cert", Base64UrlEncode(AsBytes(identity::EncodeCert(renamed)))},
      {"no time", "X-Kivora-Time", ""},
      {"time not a number", "X-Kivora-Time", "17e8"},
      {"time with fraction", "X-Kivora-Time", "1700000000.0"},
      {"time hexadecimal", "X-Kivora-Time", "0x6553F100"},
      {"time overflow", "X-Kivora-Time", "-9223372036854775808"},
      {"time too long", "X-Kivora-Time", "99999999999999999999"},
      {"no signature", "X-Kivora-Sig", ""},
      {"signature by an uncertified key", "X-Kivora-Sig", otherSig},
      {"signature padded", "X-Kivora-Sig", "AA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A freshly signed request in each case, so only the one header differs.
    auto req = Signed("GET", "/p", "/p", kT0);
    req.set(c.header, c.value);
    auto r = Verify(req, kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrInvalid));
    // Every case yields this exact text.
    EXPECT_EQ(r.error().Text(), "reqauth: istek imzası geçersiz");
  }
}

TEST(ReqAuth, TimeIsReadAsSignedDecimal) {
  // Sign and leading zeros are tolerated; the signed text uses the plain number.
  auto req = Signed("GET", "/p", "/p", kT0);
  // Replacing the header after signing keeps the signature valid only if the verifier rebuilds the
  // signed text from the parsed number, not from the raw header.
  req.set("X-Kivora-Time", "+0001700000000");
  EXPECT_TRUE(Verify(req, kT0).ok());
  // A time before the epoch is written with a minus sign and verifies at 0, 5 s later.
  auto past = Signed("GET", "/p", "/p", TimePoint(std::chrono::seconds(-5)));
  EXPECT_EQ(Get(past, "X-Kivora-Time"), "-5");
  EXPECT_TRUE(Verify(past, TimePoint(std::chrono::seconds(0))).ok());
}

TEST(ReqAuth, SigningNeedsAWellFormedKey) {
  identity::Device broken = FixturePerson().Device;
  // With the private key cleared, Sign fails and leaves no signature header behind.
  broken.Priv.clear();
  http::fields h;
  EXPECT_FALSE(Sign(h, broken, "GET", "/", kT0).ok());
  EXPECT_EQ(h.find(BV("X-Kivora-Sig")), h.end());
}

}  // namespace
}  // namespace kivora::reqauth
