#include "net/invite/seal.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include "base/encoding.h"
#include "identity/fixture.h"

namespace kivora::invite {
namespace {

using namespace std::chrono_literals;
using kivora::testing::FixturePerson;

constexpr char kRoom[] = "abcdefghijklmnopqrstuvwxyz";

TimePoint At(int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

RoomKeys Keys() {
  auto k = DeriveRoomKeys(kRoom);
  if (!k.ok()) std::abort();
  return *k;
}

// A second identity to address envelopes to.
identity::Person Recipient() {
  identity::Person p = FixturePerson();
  testing::SeedKeys(100, p.Pub, p.Priv);
  return p;
}

Bytes DeflateRaw(ByteView in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Encrypts any plaintext the way sealed envelopes are, so tests can put
// arbitrary content behind a valid authentication tag.
std::string SealBytes(const RoomKey& key, ByteView plain) {
  Bytes out(24 + plain.size() + 16);
  randombytes_buf(out.data(), 24);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, nullptr, plain.data(), plain.size(), nullptr, 0,
                                             nullptr, out.data(), key.data());
  return Base64Encode(out);
}

TEST(RoomKeys, FixedLabelsGiveKnownKeys) {
  RoomKeys k = Keys();
  // Computed independently (make_fixture.py).
  EXPECT_EQ(HexEncode(k.Envelope), "07dfad6be1459e6041a86f08c2c4fc9e3b756f8414dfac1e0ac6de192888d831");
  EXPECT_EQ(HexEncode(k.Tag), "94ec295c8954c211e7dd0c02a49395b20c9df143c0d3de9ecbf802286327bbde");
  auto other = DeriveRoomKeys("abcdefghijklmnopqrstuvwxy2");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Envelope, k.Envelope);
}

TEST(RoomTag, ChangesExactlyAtMultiplesOf600Seconds) {
  RoomKey tag = Keys().Tag;
  struct Case {
    int64_t at;
    const char* want;
  };
  const Case cases[] = {
      {0, "7915f5463c666957f0c65c24a9ef1f6a"},          {599, "7915f5463c666957f0c65c24a9ef1f6a"},
      {600, "8a87270023a30ac2404d85b736b028f5"},        {1700000000, "e1aa6e213a69c533eee2489136cc4a0e"},
      {1700000399, "e1aa6e213a69c533eee2489136cc4a0e"}, {1700000400, "af1cb671ff11233ab712b238a1ee3009"},
      {-1, "2b84da705e49684d9b68c168d60db5c5"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoomTag(tag, At(c.at)), c.want) << c.at;
  // Within a bucket the fraction of a second does not matter either.
  EXPECT_EQ(RoomTag(tag, At(1700000399) + 999ms), RoomTag(tag, At(1699999800)));
  EXPECT_NE(RoomTag(tag, At(1699999800)), RoomTag(tag, At(1699999800) - 1ns));
}

TEST(Seal, LayoutIsNonceCiphertextTagOverRawDeflate) {
  RoomKeys k = Keys();
  identity::Person me = FixturePerson(), you = Recipient();
  auto sealed = Seal(k.Envelope, me, identity::kTypeAnswer, you.ID(), kRoom, R"({"type":"answer","sdp":"v=0"})");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  auto raw = Base64Decode(*sealed);
  ASSERT_TRUE(raw.ok());
  // Undo it step by step with the libraries directly.
  Bytes plain(raw->size() - 40);
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, raw->data() + 24,
                                                       raw->size() - 24, nullptr, 0, raw->data(), k.Envelope.data()),
            0);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string json(1 << 16, '\0');
  z.next_in = plain.data();
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(json.data());
  z.avail_out = static_cast<uInt>(json.size());
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  json.resize(z.total_out);
  inflateEnd(&z);
  auto env = identity::ParseEnvelope(json);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Json(), json);  // compact JSON of the signed envelope
  EXPECT_TRUE(env->Verify());
  EXPECT_EQ(env->V, 1);
  EXPECT_EQ(env->From, me.ID());
  EXPECT_EQ(env->To, you.ID());
  EXPECT_EQ(env->Room, kRoom);
  EXPECT_EQ(env->T, "answer");

  auto opened = Open(k.Envelope, you, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->Json(), json);

  // A fresh nonce every time.
  auto again = Seal(k.Envelope, me, identity::kTypeAnswer, you.ID(), kRoom, R"({"type":"answer","sdp":"v=0"})");
  ASSERT_TRUE(again.ok());
  Bytes raw2 = *Base64Decode(*again);
  EXPECT_NE(Bytes(raw2.begin(), raw2.begin() + 24), Bytes(raw->begin(), raw->begin() + 24));
}

TEST(Seal, OpensToNothingUnlessEverythingChecks) {
  RoomKeys k = Keys();
  identity::Person me = FixturePerson(), you = Recipient();
  auto sealed = Seal(k.Envelope, me, identity::kTypeOffer, you.ID(), kRoom, R"({"token":"t"})");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(Open(k.Envelope, you, *sealed).ok());

  // Addressed to someone else: even the sender cannot open it for itself.
  EXPECT_FALSE(Open(k.Envelope, me, *sealed).ok());
  // Another room's key.
  EXPECT_FALSE(Open(DeriveRoomKeys("otherroom")->Envelope, you, *sealed).ok());
  // Any changed byte.
  Bytes raw = *Base64Decode(*sealed);
  for (size_t i = 0; i < raw.size(); ++i) {
    Bytes bad = raw;
    bad[i] ^= 0x04;
    EXPECT_FALSE(Open(k.Envelope, you, Base64Encode(bad)).ok()) << i;
  }
  // Truncated, too short, not base64.
  EXPECT_FALSE(Open(k.Envelope, you, Base64Encode(ByteView(raw.data(), raw.size() - 1))).ok());
  EXPECT_FALSE(Open(k.Envelope, you, Base64Encode(ByteView(raw.data(), 39))).ok());
  EXPECT_FALSE(Open(k.Envelope, you, "not base64!").ok());
  EXPECT_FALSE(Open(k.Envelope, you, "").ok());

  // Authentic ciphertext whose content is wrong at each later step.
  auto env = identity::NewEnvelope(me, identity::kTypeOffer, you.ID(), kRoom, R"({"token":"t"})");
  ASSERT_TRUE(env.ok());
  identity::Envelope forged = *env;
  forged.Room = "changed after signing";
  const std::pair<const char*, Bytes> contents[] = {
      {"not deflate", Bytes{0xff, 0xff, 0xff}},
      {"deflate cut short", [&] {
         Bytes d = DeflateRaw(AsBytes(env->Json()));
         d.resize(d.size() / 2);
         return d;
       }()},
      {"not JSON", DeflateRaw(AsBytes("hello"))},
      {"not an envelope", DeflateRaw(AsBytes("[1,2]"))},
      {"bad signature", DeflateRaw(AsBytes(forged.Json()))},
      {"empty", Bytes{}},
  };
  for (const auto& [what, content] : contents) {
    EXPECT_FALSE(Open(k.Envelope, you, SealBytes(k.Envelope, content)).ok()) << what;
  }
  EXPECT_TRUE(Open(k.Envelope, you, SealBytes(k.Envelope, DeflateRaw(AsBytes(env->Json())))).ok());
}

// A signed envelope whose compact JSON is exactly `size` bytes.
identity::Envelope EnvelopeOfSize(const identity::Person& me, const std::string& to, size_t size) {
  auto body = [](size_t n) { return R"({"token":")" + std::string(n, 'a') + R"("})"; };
  auto probe = identity::NewEnvelope(me, identity::kTypeOffer, to, kRoom, body(0));
  size_t pad = size - probe->Json().size();
  auto env = identity::NewEnvelope(me, identity::kTypeOffer, to, kRoom, body(pad));
  EXPECT_EQ(env->Json().size(), size);
  return *env;
}

TEST(Seal, InflateLimitIs262144Bytes) {
  RoomKeys k = Keys();
  identity::Person me = FixturePerson(), you = Recipient();
  for (size_t size : {size_t{262143}, size_t{262144}, size_t{262145}, size_t{300000}}) {
    SCOPED_TRACE(size);
    identity::Envelope env = EnvelopeOfSize(me, you.ID(), size);
    // Seal accepts what Open then refuses.
    auto sealed = Seal(k.Envelope, me, identity::kTypeOffer, you.ID(), kRoom, env.Body);
    ASSERT_TRUE(sealed.ok());
    auto opened = Open(k.Envelope, you, *sealed);
    if (size <= kMaxEnvelope) {
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      EXPECT_EQ(opened->Json().size(), size);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().Is(kErrTooBig));
      EXPECT_EQ(opened.error().Text(), "netsync: zarf çok büyük");
    }
  }
}

TEST(Seal, DecompressionBombStopsAtTheLimit) {
  RoomKeys k = Keys();
  identity::Person you = Recipient();
  // 1 GiB of zeros in about a megabyte: one flushed 1 MiB block repeated, then
  // bytes that are not DEFLATE at all. Stopping at the limit means the broken
  // tail is never reached and the answer is "too big", not "corrupt"; inflating
  // everything first would need a gigabyte and end in a data error.
  Bytes zeros(1 << 20, 0);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes block(deflateBound(&z, zeros.size()) + 64);
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = block.data();
  z.avail_out = static_cast<uInt>(block.size());
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);  // byte-aligned, no back references across blocks
  block.resize(z.total_out);
  deflateEnd(&z);
  Bytes bomb;
  for (int i = 0; i < 1024; ++i) bomb.insert(bomb.end(), block.begin(), block.end());
  Bytes junk(64, 0xff);
  bomb.insert(bomb.end(), junk.begin(), junk.end());
  ASSERT_LT(bomb.size(), size_t{4} << 20);

  auto r = Open(k.Envelope, you, SealBytes(k.Envelope, bomb));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrTooBig));

  // The same broken tail right after a small block is found: it is the limit,
  // not luck, that kept the bomb from reaching it.
  Bytes broken;
  {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes little(100, 0), out(512);
    s.next_in = little.data();
    s.avail_in = 100;
    s.next_out = out.data();
    s.avail_out = 512;
    deflate(&s, Z_FULL_FLUSH);
    out.resize(s.total_out);
    deflateEnd(&s);
    broken = out;
  }
  broken.insert(broken.end(), junk.begin(), junk.end());
  auto r2 = Open(k.Envelope, you, SealBytes(k.Envelope, broken));
  ASSERT_FALSE(r2.ok());
  EXPECT_FALSE(r2.error().Is(kErrTooBig));
}

TEST(Seal, RefusesABodyThatIsNotJson) {
  EXPECT_FALSE(Seal(Keys().Envelope, FixturePerson(), identity::kTypeOffer, "X", kRoom, "{oops").ok());
}

}  // namespace
}  // namespace kivora::invite
