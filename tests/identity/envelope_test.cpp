/*
 * Tests signed envelopes built from the fixed test identity. It pins the exact signable bytes and
 * the signature over them, and checks the wire form. It also covers how ParseEnvelope and Verify
 * handle round trips, changed fields and malformed or unusual JSON. NewEnvelope compacts and
 * escapes the body once when sending. A parsed envelope keeps that body text and is judged on its
 * decoded fields, so Verify ignores the layout of the envelope itself. Every test starts from a
 * fresh FixtureEnvelope.
 */
#include "identity/envelope.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "identity/fixture.h"

namespace kivora::identity {
namespace {

using kivora::testing::FixturePerson;

// A recipient written in person-ID form; Verify passes with it, so the signature only covers its
// text.
constexpr char kTo[] = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";
// Pinned signature of the fixture envelope. Ed25519 signatures are deterministic, so any change to
// the signable layout or to the fixture keys changes this value.
constexpr char kEnvelopeSig[] =
    "sjaFVuHM/sHuTeCDNdWvyaXTEdivvCRDd8mkpQW+uU74eNlsYw+Oyxb+UpJRoyLzsXt5LD24yq141nQbQkEGDA==";

// The body as a sender might write it: blanks and a raw "<" that the signed
// form must carry compacted and escaped.
constexpr char kBody[] = R"({"sdp": {"type": "offer", "sdp": "v=0\r\n"}, "token": "tok", "name": "A<B"})";

// Aborts instead of returning an error, since every test needs this envelope.
Envelope FixtureEnvelope() {
  auto e = NewEnvelope(FixturePerson(), kTypeOffer, kTo, "r1", kBody);
  if (!e.ok()) std::abort();
  return *e;
}

TEST(Envelope, SignableBytesFollowTheFixedLayout) {
  Person p = FixturePerson();
  std::string dev = Base64Encode(p.Device.Pub), per = Base64Encode(p.Pub);
  // Members in declared order, no white space, bytes as padded base64, the body
  // compacted with "<" escaped, "sig" null.
  std::string want = std::string("{\"v\":1,\"t\":\"offer\",\"from\":\"") + testing::kFixtureID + "\"," +
                     "\"dev\":\"" + dev + "\"," +
                     "\"cert\":{\"device_pub\":\"" + dev + "\",\"person_pub\":\"" + per +
                     "\",\"name\":\"ders-pc\",\"issued_at\":1700000000,\"sig\":\"" + testing::kFixtureCertSig +
                     "\"}," + "\"to\":\"" + kTo + "\",\"room\":\"r1\"," +
                     R"("body":{"sdp":{"type":"offer","sdp":"v=0\r\n"},"token":"tok","name":"A\u003cB"},)" +
                     "\"sig\":null}";
  Envelope e = FixtureEnvelope();
  // The signable form is the wire JSON with sig set to null, so the signed bytes do not depend on
  // the signature.
  EXPECT_EQ(AsChars(e.Signable()), want);
  EXPECT_EQ(Base64Encode(e.Sig), kEnvelopeSig);
  EXPECT_TRUE(e.Verify());

  // Drops the trailing "null}", which is 5 characters, and puts the quoted signature in its place
  // to get the wire form.
  std::string wire = want.substr(0, want.size() - 5) + "\"" + kEnvelopeSig + "\"}";
  EXPECT_EQ(e.Json(), wire);
}

TEST(Envelope, EmptyBodyIsSignedAsNull) {
  // Empty text, null and null with blanks all sign as body null and come back as an empty Body.
  for (const char* body : {"", "null", " null "}) {
    auto e = NewEnvelope(FixturePerson(), kTypeJoin, "", "room", body);
    ASSERT_TRUE(e.ok()) << body;
    std::string s(AsChars(e->Signable()));
    EXPECT_NE(s.find(R"("to":"","room":"room","body":null,"sig":null})"), std::string::npos) << s;
    EXPECT_TRUE(e->Verify());
    auto back = ParseEnvelope(e->Json());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->Body.empty());
    EXPECT_TRUE(back->Verify());
  }
  // Body text that is not valid JSON is refused when building.
  EXPECT_FALSE(NewEnvelope(FixturePerson(), kTypeJoin, "", "room", "{nope").ok());
}

TEST(Envelope, ReceivedEnvelopeVerifiesFromItsFields) {
  Envelope e = FixtureEnvelope();
  auto back = ParseEnvelope(e.Json());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Verify());
  // A parsed envelope serialises back to the sender's text byte for byte.
  EXPECT_EQ(back->Json(), e.Json());
  EXPECT_EQ(back->Body, R"({"sdp":{"type":"offer","sdp":"v=0\r\n"},"token":"tok","name":"A\u003cB"})");

  // White space and member order of the envelope itself do not matter ...
  auto pretty = nlohmann::ordered_json::parse(e.Json());
  nlohmann::ordered_json reordered;
  // Rebuilds the object with the members in reverse order, and dump(4) adds indentation, so both
  // order and white space differ from what was signed.
  for (const char* k : {"sig", "body", "room", "to", "cert", "dev", "from", "t", "v"}) reordered[k] = pretty[k];
  auto fromPretty = ParseEnvelope(reordered.dump(4));
  ASSERT_TRUE(fromPretty.ok());
  EXPECT_TRUE(fromPretty->Verify());

  // ... but the body is signed as written: reordering its members breaks it.
  std::string swapped = e.Json();
  std::string from = R"("token":"tok","name":"A\u003cB")", to = R"("name":"A\u003cB","token":"tok")";
  // Swaps two body members in the wire text. The JSON stays valid and parses; only the signature
  // check can refuse it.
  swapped.replace(swapped.find(from), from.size(), to);
  auto bad = ParseEnvelope(swapped);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->Verify());
}

TEST(Envelope, VerifyRejectsEveryMismatch) {
  Person me = FixturePerson();
  Person other = FixturePerson();
  // other keeps the fixture device keys but gets a person key from seed 100, with its certificate
  // re-signed by that key, so its certificate verifies on its own.
  testing::SeedKeys(100, other.Pub, other.Priv);
  other.Device.Cert.PersonPub = other.Pub;
  other.Device.Cert.Sig = other.Sign(CertBytes(other.Device.Cert.DevicePub, other.Pub, other.Device.Cert.Name,
                                               other.Device.Cert.IssuedAt));
  Device otherDev;
  // A device key pair that no certificate names.
  testing::SeedKeys(200, otherDev.Pub, otherDev.Priv);

  // Re-signs with `dev`'s key after the change, so only the named check can fail.
  auto resign = [](Envelope& e, const Bytes& priv) {
    // Signable writes sig as null, so the zero bytes never reach the message; the 64-byte buffer
    // is only the place crypto_sign_detached writes to.
    e.Sig.assign(64, 0);
    Bytes msg = e.Signable();
    crypto_sign_detached(e.Sig.data(), nullptr, msg.data(), msg.size(), priv.data());
  };
  struct Case {
    const char* what;
    std::function<void(Envelope&)> change;
  };
  const Case cases[] = {
      {"From names another person, signature valid",
       [&](Envelope& e) {
         // The envelope is freshly signed by the certified device, so only the match between From
         // and the certificate's person can refuse it.
         e.From = other.ID();
         resign(e, me.Device.Priv);
       }},
      {"Dev differs from the certified key, signature valid by Dev",
       [&](Envelope& e) {
         e.Dev = otherDev.Pub;
         resign(e, otherDev.Priv);
       }},
      {"certificate of another person",
       [&](Envelope& e) {
         // Certificate, device key and signature all belong to other and agree, while From still
         // names the fixture person.
         e.Cert = other.Device.Cert;
         e.Dev = other.Device.Pub;
         resign(e, other.Device.Priv);
       }},
      {"certificate name changed", [](Envelope& e) { e.Cert.Name += "x"; }},
      {"certificate time changed", [](Envelope& e) { e.Cert.IssuedAt += 1; }},
      {"type changed", [](Envelope& e) { e.T = "answer"; }},
      {"recipient changed", [](Envelope& e) { e.To = "ZZZZ-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH"; }},
      {"room changed", [](Envelope& e) { e.Room = "r2"; }},
      {"version changed", [](Envelope& e) { e.V = 2; }},
      {"body changed", [](Envelope& e) { e.Body = R"({"token":"tok2"})"; }},
      {"body removed", [](Envelope& e) { e.Body.clear(); }},
      {"signature bit", [](Envelope& e) { e.Sig[7] ^= 0x80; }},
      {"signature short", [](Envelope& e) { e.Sig.pop_back(); }},
      {"signature missing", [](Envelope& e) { e.Sig.clear(); }},
      {"device key short",
       [](Envelope& e) {
         // Both keys are shortened together and still equal each other, so only their length can
         // make the check fail.
         e.Dev.pop_back();
         e.Cert.DevicePub.pop_back();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Envelope e = FixtureEnvelope();
    ASSERT_TRUE(e.Verify());
    c.change(e);
    EXPECT_FALSE(e.Verify());
    // The same holds after a trip over the wire.
    auto wire = ParseEnvelope(e.Json());
    ASSERT_TRUE(wire.ok());
    EXPECT_FALSE(wire->Verify());
  }
}

TEST(Envelope, ParseRejectsMalformedJson) {
  const char* bad[] = {
      "", "[]", "{", R"({"v":"1"})", R"({"v":1.5})", R"({"dev":"***"})", R"({"dev":"AAA"})", R"({"cert":"x"})",
      R"({"cert":{"issued_at":1.5}})", R"({"from":7})", R"({"body":{)",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseEnvelope(s).ok()) << s;
  // Unknown members are ignored; a missing body is none.
  auto ok = ParseEnvelope(R"({"v":1,"t":"join","extra":[1,2]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Body.empty());
  // A minimal envelope with no certificate or signature parses but does not verify.
  EXPECT_FALSE(ok->Verify());
}

// The decoder reads the text in one pass without a tree; what the JSON rules
// refuse anywhere in the text stays refused, and member lookups behave as on
// a parsed object (last repeated key wins, escaped keys match).
TEST(Envelope, ParseJudgesTheWholeTextLikeAParser) {
  const std::string wire = FixtureEnvelope().Json();
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = wire;
    size_t at = s.find(from);
    if (at == std::string::npos) std::abort();
    return s.replace(at, from.size(), to);
  };
  // 10000 nested arrays inside an unknown member; the case below expects the decoder to pass over
  // this depth.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    bool verifies;
  };
  // Each case edits the fixture wire text. ok says whether ParseEnvelope accepts the result, and
  // verifies whether the parsed envelope still verifies. Accepted edits that decode to the same
  // values still verify: escapes, and a repeated key whose last value is the original. -0 is
  // accepted as a number but no longer gives version 1, so only the signature fails. The refused
  // cases break JSON rules anywhere in the text, overflow, write the version as 1.0 or beyond 64
  // bits, or give a known member the wrong type.
  const Case cases[] = {
      {"as sent", wire, true, true},
      {"unknown member of any depth", edit("{\"v\":1,", "{\"x\":" + deep + ",\"v\":1,"), true, true},
      {"repeated key: the last counts", edit("\"room\":\"r1\"", "\"room\":\"zz\",\"room\":\"r1\""), true, true},
      {"repeated key: the last counts, altered", edit("\"room\":\"r1\"", "\"room\":\"r1\",\"room\":\"zz\""), true,
       false},
      {"escaped key", edit("\"to\":", "\"t\\u006f\":"), true, true},
      {"escaped value", edit("\"room\":\"r1\"", "\"room\":\"\\u00721\""), true, true},
      {"version as -0", edit("\"v\":1", "\"v\":-0"), true, false},
      {"byte-order mark", "\xEF\xBB\xBF" + wire, false, false},
      {"trailing text", wire + "x", false, false},
      {"second value", wire + "{}", false, false},
      {"bytes hidden after a NUL", wire + std::string("\0{\"hidden\":1}", 13), false, false},
      {"number that overflows", edit("{\"v\":1,", "{\"x\":1e400,\"v\":1,"), false, false},
      {"invalid UTF-8 in an unknown member", edit("{\"v\":1,", "{\"x\":\"\xC0\x80\",\"v\":1,"), false, false},
      {"lone surrogate in the body", edit("\"token\":\"tok\"", "\"token\":\"\\ud800\""), false, false},
      {"raw control character in the body", edit("\"token\":\"tok\"", "\"token\":\"t\x01k\""), false, false},
      {"version as 1.0", edit("\"v\":1", "\"v\":1.0"), false, false},
      {"version beyond 64 bits", edit("\"v\":1", "\"v\":9223372036854775808"), false, false},
      {"recipient as a number", edit("\"to\":\"" + std::string(kTo) + "\"", "\"to\":7"), false, false},
      {"certificate as an array", edit(wire.substr(wire.find("\"cert\":"), wire.find(",\"to\":") - wire.find("\"cert\":")),
                                       "\"cert\":[]"),
       false, false},
      {"certificate time as text", edit("\"issued_at\":1700000000", "\"issued_at\":\"1700000000\""), false, false},
      {"certificate key not base64", edit("\"device_pub\":\"", "\"device_pub\":\"*"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = ParseEnvelope(c.text);
    // ASSERT ends the test at the first case whose acceptance differs; Verify is judged only on
    // accepted text.
    ASSERT_EQ(e.ok(), c.ok);
    if (e.ok()) {
      EXPECT_EQ(e->Verify(), c.verifies);
    }
  }

  // Null members are absent members; a body of any JSON type is kept as written.
  auto bare = ParseEnvelope(R"({"v":null,"cert":null,"body":5,"sig":null})");
  ASSERT_TRUE(bare.ok());
  // A null v reads as version 1.
  EXPECT_EQ(bare->V, 1);
  EXPECT_TRUE(bare->Cert.DevicePub.empty());
  EXPECT_EQ(bare->Body, "5");
  EXPECT_TRUE(bare->Sig.empty());
}

TEST(Bodies, ExactJsonAndRoundTrip) {
  JoinOffer o;
  o.SDP = {"offer", "v=0\r\n"};
  o.Token = "t1";
  // While Name is empty the name member is left out.
  EXPECT_EQ(o.Json(), R"({"sdp":{"type":"offer","sdp":"v=0\r\n"},"token":"t1"})");
  o.Name = "Ayşe & Can";
  EXPECT_EQ(o.Json(), R"({"sdp":{"type":"offer","sdp":"v=0\r\n"},"token":"t1","name":"Ayşe \u0026 Can"})");
  auto o2 = JoinOffer::Parse(o.Json());
  ASSERT_TRUE(o2.ok());
  EXPECT_EQ(o2->SDP.Type, "offer");
  EXPECT_EQ(o2->SDP.Sdp, "v=0\r\n");
  EXPECT_EQ(o2->Token, "t1");
  EXPECT_EQ(o2->Name, "Ayşe & Can");

  EXPECT_EQ((Hello{"n1"}).Json(), R"({"nonce":"n1"})");
  EXPECT_EQ((Challenge{"challenge", "n2"}).Json(), R"({"t":"challenge","nonce":"n2"})");
  EXPECT_EQ((Refusal{"full"}).Json(), R"({"reason":"full"})");
  EXPECT_EQ((SDP{"answer", "x"}).Json(), R"({"type":"answer","sdp":"x"})");

  auto c = Challenge::Parse(R"({"nonce":"n"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->T, "");  // a missing type is not taken for "challenge"
  EXPECT_EQ(Hello::Parse(R"({"nonce":"abc","x":1})")->Nonce, "abc");
  EXPECT_EQ(Refusal::Parse(R"({"reason":"locked"})")->Reason, "locked");

  // Hello needs an object with a string nonce. A number nonce, an array, a bare string and
  // truncated text all fail.
  for (const char* bad : {R"({"nonce":1})", "[]", "\"s\"", "{"}) EXPECT_FALSE(Hello::Parse(bad).ok()) << bad;
  // A nested member of the wrong type fails the parse of the outer body.
  EXPECT_FALSE(JoinOffer::Parse(R"({"sdp":"v=0"})").ok());
  EXPECT_FALSE(SDP::Parse(R"({"type":["offer"]})").ok());
}

}  // namespace
}  // namespace kivora::identity
