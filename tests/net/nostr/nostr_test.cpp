/*
 * Checks the Nostr event model: the compact array serialisation and its SHA-256 hash, signing with
 * a Key, Verify against single-field tampers, the JSON form and its parser, Filter JSON with its
 * key order, and relay message parsing. Sample builds one fixed unsigned event, and FixedKey
 * derives the same key from a repeated byte every time, so expected strings can be written out in
 * full. The tests share no state.
 */
#include "net/nostr/nostr.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>

#include "base/encoding.h"

namespace kivora::nostr {
namespace {

// Serves as the author field of Sample; it has the 64 hex characters that a signed event's PubKey
// has.
constexpr char kPub[] = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

Event Sample() {
  Event ev;
  ev.PubKey = kPub;
  ev.CreatedAt = 1700000000;
  ev.Kind = 24742;
  ev.Tags = {{"x", "abc"}, {"p", "q\"r"}};
  ev.Content = "hello";
  return ev;
}

// Aborts instead of returning a bad key because every caller needs a usable one; the same fill
// byte gives the same key each time, which the signing test checks.
Key FixedKey(uint8_t fill) {
  Bytes secret(32, fill);
  auto k = Key::FromSecret(secret);
  if (!k.ok()) std::abort();
  return *k;
}

TEST(Event, SerialisationIsTheCompactArrayWithMinimalEscapes) {
  Event ev = Sample();
  ev.Content = std::string("a\nb\"c\\d\x01" "e\tf\bg\fh\ri\x1fj<>&\x7f") + "ğ😀";
  // The expected form is the array [0, pubkey, created_at, kind, tags, content] with no spaces
  // anywhere.
  std::string want = std::string("[0,\"") + kPub + "\",1700000000,24742,[[\"x\",\"abc\"],[\"p\",\"q\\\"r\"]]," +
                     "\"a\\nb\\\"c\\\\d\\u0001e\\tf\\bg\\fh\\ri\\u001fj<>&\x7f" + "ğ😀\"]";
  EXPECT_EQ(Serialize(ev), want);

  // The hash is SHA-256 of exactly those bytes.
  uint8_t h[32];
  crypto_hash_sha256(h, reinterpret_cast<const uint8_t*>(want.data()), want.size());
  auto got = Hash(ev);
  EXPECT_EQ(HexEncode(got), HexEncode(ByteView(h, 32)));
}

TEST(Event, NoTagsAndInvalidUtf8) {
  Event ev = Sample();
  ev.Tags.clear();
  ev.Content = "ok\xff\xc3";  // a stray byte and a cut-off sequence
  // Each bad run becomes one U+FFFD (bytes EF BF BD), so the two faults give two replacement
  // characters, and an empty tag list is written as [].
  EXPECT_EQ(Serialize(ev), std::string("[0,\"") + kPub + "\",1700000000,24742,[],\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"]");
  // A single empty tag is still written, as an empty inner array.
  ev.Tags = {{}};
  EXPECT_NE(Serialize(ev).find(",24742,[[]],\"ok"), std::string::npos);
}

TEST(Event, SignFillsEverythingAndVerifies) {
  Key key = FixedKey(7);
  EXPECT_EQ(key.PubKey().size(), 64u);
  EXPECT_EQ(FixedKey(7).PubKey(), key.PubKey());
  Event ev;
  ev.Kind = 24742;
  ev.Content = "c";
  // Sign fills CreatedAt from the clock when it is zero, so the value must land within five
  // seconds of this reading.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(key.Sign(ev).ok());
  EXPECT_GE(ev.CreatedAt, before.count());
  EXPECT_LE(ev.CreatedAt, before.count() + 5);
  EXPECT_EQ(ev.PubKey, key.PubKey());
  EXPECT_EQ(ev.ID, HexEncode(Hash(ev)));
  // PubKey is 32 bytes and the signature 64 bytes, both hex-encoded.
  EXPECT_EQ(ev.Sig.size(), 128u);
  EXPECT_TRUE(ev.Verify());
  // Json writes an empty tag list as [] instead of leaving the key out.
  EXPECT_NE(ev.Json().find("\"tags\":[]"), std::string::npos);

  // A set creation time is kept.
  Event fixed = Sample();
  ASSERT_TRUE(key.Sign(fixed).ok());
  EXPECT_EQ(fixed.CreatedAt, 1700000000);
  EXPECT_TRUE(fixed.Verify());

  auto other = Key::New();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->PubKey(), key.PubKey());
  EXPECT_FALSE(Key::FromSecret(Bytes(32, 0)).ok());  // zero is no key
  // A secret of the wrong length is refused as well.
  EXPECT_FALSE(Key::FromSecret(Bytes(31, 1)).ok());
}

TEST(Event, VerifyRejectsEveryTamper) {
  Key key = FixedKey(9);
  Event good = Sample();
  ASSERT_TRUE(key.Sign(good).ok());
  Event foreign = Sample();
  ASSERT_TRUE(FixedKey(10).Sign(foreign).ok());
  struct Case {
    const char* what;
    std::function<void(Event&)> change;
  };
  // Each case changes one thing about a validly signed event. The two pubkey cases recompute the
  // ID, so only the signature check can reject them, and the uppercase case shows that the ID must
  // match the hash's hex exactly.
  const Case cases[] = {
      {"content", [](Event& e) { e.Content += "!"; }},
      {"kind", [](Event& e) { e.Kind += 1; }},
      {"created_at", [](Event& e) { e.CreatedAt += 1; }},
      {"tag", [](Event& e) { e.Tags[0][1] = "abd"; }},
      {"id not the hash", [](Event& e) { e.ID[0] = e.ID[0] == '0' ? '1' : '0'; }},
      {"id upper case", [](Event& e) { for (char& c : e.ID) c = static_cast<char>(std::toupper(c)); }},
      {"sig", [](Event& e) { e.Sig[5] = e.Sig[5] == '0' ? '1' : '0'; }},
      {"sig short", [](Event& e) { e.Sig.pop_back(); }},
      {"sig not hex", [](Event& e) { e.Sig[0] = 'z'; }},
      {"another author's sig", [&](Event& e) { e.Sig = foreign.Sig; }},
      {"pubkey of another author (id recomputed)",
       [&](Event& e) {
         e.PubKey = foreign.PubKey;
         e.ID = HexEncode(Hash(e));
       }},
      {"pubkey not on the curve",
       [](Event& e) {
         e.PubKey = std::string(64, 'f');
         e.ID = HexEncode(Hash(e));
       }},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so no tamper leaks into the next one, and good still
    // verifies at the end.
    Event e = good;
    c.change(e);
    EXPECT_FALSE(e.Verify()) << c.what;
  }
  EXPECT_TRUE(good.Verify());
}

TEST(Event, JsonRoundTrip) {
  Event ev = Sample();
  ev.Content = "line\nquote\"<tag>";
  ASSERT_TRUE(FixedKey(3).Sign(ev).ok());
  std::string json = ev.Json();
  // rfind at position 0 is a prefix test. Fields come in the order id, pubkey, created_at, kind,
  // tags, content, sig, and only the signature value is left open.
  EXPECT_EQ(json.rfind("{\"id\":\"" + ev.ID + "\",\"pubkey\":\"" + ev.PubKey + "\",\"created_at\":1700000000," +
                           "\"kind\":24742,\"tags\":[[\"x\",\"abc\"],[\"p\",\"q\\\"r\"]]," +
                           "\"content\":\"line\\nquote\\\"<tag>\",\"sig\":\"",
                       0),
            0u);
  auto back = ParseEvent(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Json(), json);
  EXPECT_TRUE(back->Verify());
  // Each input fails for a type reason: an array instead of an object, a string kind, a non-string
  // tag item, a tags field that is not an array, and a fractional created_at.
  for (const char* bad : {"[]", R"({"kind":"1"})", R"({"tags":[["x",1]]})", R"({"tags":"x"})", R"({"created_at":1.5})"}) {
    EXPECT_FALSE(ParseEvent(bad).ok()) << bad;
  }
}

TEST(Filter, KeysInSortedOrder) {
  // Keys are written in byte order, so "#x" sorts before "kinds" and "since". An empty tag name
  // leaves out the tag key, and a since of zero leaves out since.
  EXPECT_EQ((Filter{{24742}, "", {}, 0}).Json(), R"({"kinds":[24742]})");
  EXPECT_EQ((Filter{{24742, 1}, "x", {"a", "b"}, 1700000000}).Json(),
            R"({"#x":["a","b"],"kinds":[24742,1],"since":1700000000})");
  // A negative since is left out just as zero is.
  EXPECT_EQ((Filter{{24742}, "x", {"a"}, -5}).Json(), R"({"#x":["a"],"kinds":[24742]})");
  // ReqMessage wraps the filter under the subscription ID "n".
  EXPECT_EQ(ReqMessage(Filter{{1}, "", {}, 0}), R"(["REQ","n",{"kinds":[1]}])");
  Event ev = Sample();
  EXPECT_EQ(EventMessage(ev), "[\"EVENT\"," + ev.Json() + "]");
  EXPECT_EQ(AuthMessage(ev), "[\"AUTH\"," + ev.Json() + "]");
}

TEST(RelayMessages, ParsedOrIgnored) {
  Event ev = Sample();
  // The EVENT message's subscription ID is not compared with anything here, and the event parses
  // back to the same JSON.
  auto m = ParseRelayMessage("[\"EVENT\",\"n\"," + ev.Json() + "]");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, RelayMessage::Type::kEvent);
  EXPECT_EQ(m->event.Json(), ev.Json());

  auto ok = ParseRelayMessage(R"(["OK","abc",false,"rate-limited: slow down"])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, RelayMessage::Type::kOk);
  EXPECT_EQ(ok->id, "abc");
  EXPECT_FALSE(ok->accepted);
  EXPECT_EQ(ok->text, "rate-limited: slow down");

  auto closed = ParseRelayMessage(R"(["CLOSED","n","blocked: no"])");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->type, RelayMessage::Type::kClosed);
  EXPECT_EQ(closed->text, "blocked: no");

  auto auth = ParseRelayMessage(R"(["AUTH","challenge-1"])");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->type, RelayMessage::Type::kAuth);
  EXPECT_EQ(auth->text, "challenge-1");

  auto notice = ParseRelayMessage(R"(["NOTICE","hi"])");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->type, RelayMessage::Type::kNotice);

  // These are ignored, not failed. EOSE is not reported. OK needs exactly four items with a
  // boolean third. EVENT needs an event object that parses. AUTH and NOTICE need a string.
  // Anything that is not an array led by a string is dropped.
  const char* ignored[] = {
      R"(["EOSE","n"])",    R"(["OK","abc",true])",  R"(["OK","abc",false,"x",1])", R"(["OK","abc","no","x"])",
      R"(["EVENT","n"])",   R"(["EVENT","n",5])",    R"(["EVENT","n",{"kind":"x"}])", R"(["AUTH",5])",
      R"(["NOTICE"])",      R"([1,"x"])",            R"({"a":1})",                  "not json",
      "[]",
  };
  for (const char* s : ignored) EXPECT_FALSE(ParseRelayMessage(s).has_value()) << s;
}

}  // namespace
}  // namespace kivora::nostr
