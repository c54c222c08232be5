/*
 * Tests the identity layer, mostly on the fixed test person. It covers the person ID derived from
 * the public key, the byte layout of device certificates and their checks, and new persons and
 * devices. The identity file is tested through LoadOrCreatePerson in temporary directories: it is
 * created once with mode 0600, reloaded without rewriting, and its mode tightened when loose.
 * Corrupt content fails with kErrIdentityFile and leaves the file untouched. Read and write
 * failures come back without that error.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "identity/fixture.h"
#include "testutil.h"

namespace kivora::identity {
namespace {

using kivora::testing::FixturePerson;
using kivora::testing::TempDir;

// Works on a copy and flips the lowest bit of byte i, so the caller's bytes stay intact; i must be
// in range.
Bytes Flip(Bytes b, size_t i) {
  b[i] ^= 0x01;
  return b;
}

TEST(Fingerprint, FixedKeyGivesKnownIDInGroupsOfFour) {
  Person p = FixturePerson();
  // The ID depends only on the key: calling Fingerprint again, or ID, gives the same pinned text.
  std::string id = Fingerprint(p.Pub);
  EXPECT_EQ(id, testing::kFixtureID);
  EXPECT_EQ(p.ID(), id);
  EXPECT_EQ(Fingerprint(p.Pub), id);
  // 39 characters are eight groups of four joined by seven hyphens, at positions 5, 10, ... 35
  // counting from 1.
  ASSERT_EQ(id.size(), 39u);
  for (size_t pos : {5, 10, 15, 20, 25, 30, 35}) EXPECT_EQ(id[pos - 1], '-') << pos;
  EXPECT_TRUE(IsPersonID(id));
  // A device key gives a different fingerprint, so the ID comes from the person key only.
  EXPECT_NE(Fingerprint(p.Device.Pub), id);
}

TEST(Fingerprint, PersonIDPattern) {
  // Each entry breaks the pattern in one way, so every rule is refused on its own.
  const char* bad[] = {
      "kzdv-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV",   // lower case
      "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJ",    // 38 characters
      "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJVA",  // 40 characters
      "KZDVV-J2U-MNDU-YAUF-35O3-6K6K-W462-MUJV",   // hyphen misplaced
      "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJ1",   // 1 is not base32
      "KZDV-VJ2U-MNDU-YAUF-35O8-6K6K-W462-MUJV",   // nor is 8
      "KZDV_VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV",
      "",
  };
  for (const char* s : bad) EXPECT_FALSE(IsPersonID(s)) << s;
}

TEST(DeviceCert, BytesAreKeysNameAndBigEndianTime) {
  Bytes dev(32, 0xD0), per(32, 0xE0);
  Bytes want = dev;
  want.insert(want.end(), per.begin(), per.end());
  // The name follows the two 32-byte keys with no length prefix or terminator.
  for (char c : std::string("ders-pc")) want.push_back(static_cast<uint8_t>(c));
  // 1700000000 = 0x6553F100
  for (uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00}) want.push_back(b);
  EXPECT_EQ(CertBytes(dev, per, "ders-pc", 1700000000), want);

  // A negative time is written in two's complement: -2 gives seven ff bytes and then fe. Empty
  // keys and an empty name add no bytes.
  Bytes neg = CertBytes({}, {}, "", -2);
  EXPECT_EQ(neg, (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(DeviceCert, FixedSignatureAndEveryTamperFails) {
  Person p = FixturePerson();
  const DeviceCert& c = p.Device.Cert;
  EXPECT_EQ(Base64Encode(c.Sig), testing::kFixtureCertSig);
  EXPECT_TRUE(VerifyDeviceCert(c));

  // XOR with 0x20 changes one name byte at a time, switching the case of letters; any single
  // changed byte must fail.
  for (size_t i = 0; i < c.Name.size(); ++i) {
    std::string name = c.Name;
    name[i] ^= 0x20;
    EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, c.PersonPub, name, c.IssuedAt, c.Sig)) << i;
  }
  // Shifts of one second either way, and of 2^40 seconds, which only sets a bit in the upper bytes
  // of the time.
  for (int64_t delta : {int64_t{-1}, int64_t{1}, int64_t{1} << 40}) {
    EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, c.PersonPub, c.Name, c.IssuedAt + delta, c.Sig)) << delta;
  }
  EXPECT_FALSE(VerifyDeviceCert(Flip(c.DevicePub, 3), c.PersonPub, c.Name, c.IssuedAt, c.Sig));
  EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, Flip(c.PersonPub, 3), c.Name, c.IssuedAt, c.Sig));
  EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, c.PersonPub, c.Name, c.IssuedAt, Flip(c.Sig, 10)));
  EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, c.PersonPub, c.Name, c.IssuedAt, Bytes(c.Sig.begin(), c.Sig.end() - 1)));

  // Keys of the wrong length are refused, also when the signature covers them.
  for (size_t len : {31, 33}) {
    Bytes dev = c.DevicePub;
    dev.resize(len, 0x42);
    Bytes sig = p.Sign(CertBytes(dev, c.PersonPub, c.Name, c.IssuedAt));
    EXPECT_FALSE(VerifyDeviceCert(dev, c.PersonPub, c.Name, c.IssuedAt, sig)) << len;
    Bytes per = c.PersonPub;
    per.resize(len, 0x42);
    EXPECT_FALSE(VerifyDeviceCert(c.DevicePub, per, c.Name, c.IssuedAt, c.Sig)) << len;
  }
}

TEST(Person, NewPersonIsCompleteAndConsistent) {
  // Time is taken before creation, so the issue time must fall within the following 5 seconds.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto p = NewPerson("laptop");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Pub.size(), 32u);
  EXPECT_EQ(p->Priv.size(), 64u);
  EXPECT_EQ(p->Device.Pub.size(), 32u);
  EXPECT_EQ(p->Device.Priv.size(), 64u);
  // The device has its own key pair, not a copy of the person's.
  EXPECT_NE(p->Device.Pub, p->Pub);
  // The box key pair belongs together and carries the person's signature.
  uint8_t boxPub[32];
  // Recomputes the Curve25519 public key from the private one to check that the pair matches.
  crypto_scalarmult_base(boxPub, p->BoxPriv.data());
  EXPECT_TRUE(std::equal(p->BoxPub.begin(), p->BoxPub.end(), boxPub));
  EXPECT_EQ(crypto_sign_verify_detached(p->BoxSig.data(), p->BoxPub.data(), 32, p->Pub.data()), 0);
  // The device is certified by this person under the given name, issued now.
  const DeviceCert& c = p->Device.Cert;
  EXPECT_EQ(c.DevicePub, p->Device.Pub);
  EXPECT_EQ(c.PersonPub, p->Pub);
  EXPECT_EQ(c.Name, "laptop");
  EXPECT_GE(c.IssuedAt, before.count());
  EXPECT_LE(c.IssuedAt, before.count() + 5);
  EXPECT_TRUE(VerifyDeviceCert(c));

  auto other = NewPerson("laptop");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->ID(), p->ID());

  auto dev = IssueDevice(*p, "tablet");
  ASSERT_TRUE(dev.ok());
  EXPECT_NE(dev->Pub, p->Device.Pub);
  EXPECT_TRUE(VerifyDeviceCert(dev->Cert));
  EXPECT_EQ(dev->Cert.Name, "tablet");
}

TEST(Person, SigningNeedsAWellFormedKey) {
  Person p = FixturePerson();
  Bytes sig = p.Device.Sign(AsBytes("x"));
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), AsBytes("x").data(), 1, p.Device.Pub.data()), 0);
  Device broken = p.Device;
  broken.Priv.resize(32);
  // A 32-byte private key is refused, and signing gives empty bytes instead of a signature.
  EXPECT_TRUE(broken.Sign(AsBytes("x")).empty());
}

TEST(IdentityFile, LayoutIsTwoSpaceJsonInDeclaredOrder) {
  Person p = FixturePerson();
  std::string compact = EncodePerson(p);
  // rfind at position 0 tests the prefix: pub and priv come first as base64 strings, and box_pub
  // starts a JSON array of numbers.
  EXPECT_EQ(compact.rfind("{\"pub\":\"" + Base64Encode(p.Pub) + "\",\"priv\":\"" + Base64Encode(p.Priv) +
                              "\",\"box_pub\":[",
                          0),
            0u);
  auto j = nlohmann::ordered_json::parse(compact);
  std::vector<std::string> keys, devKeys, certKeys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  for (auto& [k, v] : j["device"].items()) devKeys.push_back(k);
  for (auto& [k, v] : j["device"]["cert"].items()) certKeys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pub", "priv", "box_pub", "box_priv", "box_sig", "device"}));
  EXPECT_EQ(devKeys, (std::vector<std::string>{"pub", "priv", "cert"}));
  EXPECT_EQ(certKeys, (std::vector<std::string>{"device_pub", "person_pub", "name", "issued_at", "sig"}));
  ASSERT_TRUE(j["box_pub"].is_array());
  EXPECT_EQ(j["box_pub"].size(), 32u);
  EXPECT_EQ(j["box_pub"][0], p.BoxPub[0]);
  EXPECT_EQ(j["device"]["cert"]["issued_at"], testing::kFixtureIssuedAt);

  // Parsing the indented form and encoding again gives the compact text, so indentation does not
  // change what is read.
  auto back = ParsePerson(IndentJson(compact, "  "));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(EncodePerson(*back), compact);
}

TEST(IdentityFile, CreatedOnceWithOwnerOnlyModeThenReloaded) {
  TempDir dir;
  auto path = dir.path() / "identity.json";
  auto first = LoadOrCreatePerson(path);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::ReadFile(path);
  EXPECT_EQ(text, IndentJson(EncodePerson(*first), "  "));
  EXPECT_EQ(text.rfind("{\n  \"pub\": \"", 0), 0u);
  // The device is named after the host. One byte is held back so the buffer stays terminated if
  // gethostname truncates.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(first->Device.Cert.Name, host);

  auto again = LoadOrCreatePerson(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID(), first->ID());
  EXPECT_EQ(again->Priv, first->Priv);
  EXPECT_EQ(again->Device.Priv, first->Device.Priv);
  // Loading an existing file does not rewrite it.
  EXPECT_EQ(testing::ReadFile(path), text);

  // Deleting the file gives a new identity on the next start.
  std::filesystem::remove(path);
  auto fresh = LoadOrCreatePerson(path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->ID(), first->ID());
}

TEST(IdentityFile, LooseModeIsTightenedOnLoad) {
  TempDir dir;
  auto path = dir.path() / "identity.json";
  ASSERT_TRUE(LoadOrCreatePerson(path).ok());
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(LoadOrCreatePerson(path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IdentityFile, CorruptFileIsAnErrorAndStaysUntouched) {
  Person p = FixturePerson();
  Person other = FixturePerson();
  testing::SeedKeys(7, other.Pub, other.Priv);  // cert and box no longer match the person key
  std::string good = EncodePerson(p);
  Person badDevice = p;
  badDevice.Device.Priv = Flip(badDevice.Device.Priv, 40);  // public half no longer the device key
  Person badBox = p;
  // The box public key no longer matches box_priv or box_sig.
  badBox.BoxPub[0] ^= 1;
  // Each case must fail with kErrIdentityFile and leave the file exactly as written, so a bad file
  // is never replaced by a new identity.
  const std::pair<const char*, std::string> cases[] = {
      {"not json", "{\"pub\":"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"array", "[]"},
      {"wrong type", "{\"pub\":5}"},
      {"short key", "{\"pub\":\"AAAA\"}"},
      {"no device", "{\"pub\":\"" + Base64Encode(p.Pub) + "\",\"priv\":\"" + Base64Encode(p.Priv) + "\"}"},
      {"foreign cert", EncodePerson(other)},
      {"device key halves", EncodePerson(badDevice)},
      {"box key", EncodePerson(badBox)},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    auto path = dir.path() / "identity.json";
    testing::WriteFile(path, content);
    auto r = LoadOrCreatePerson(path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrIdentityFile)) << r.error().Text();
    EXPECT_EQ(testing::ReadFile(path), content);
  }
}

TEST(IdentityFile, ReadAndWriteFailuresAreReturned) {
  TempDir dir;
  // Something unreadable in its place: returned unchanged, nothing replaced.
  std::filesystem::create_directory(dir.path() / "identity.json");
  auto r = LoadOrCreatePerson(dir.path() / "identity.json");
  ASSERT_FALSE(r.ok());
  // A read failure is not a content error, so it does not carry kErrIdentityFile.
  EXPECT_FALSE(r.error().Is(kErrIdentityFile));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "identity.json"));
  // A new identity that cannot be saved is not handed out.
  auto w = LoadOrCreatePerson(dir.path() / "missing" / "identity.json");
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace kivora::identity
