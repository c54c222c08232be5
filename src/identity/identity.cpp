/*
 * Creates, stores, loads and checks the long-term identity: a person key, a device key certified
 * by it, and an X25519 box key signed by the person key. All signing and verifying go through
 * libsodium, which SodiumReady initialises once. NewPerson builds the person and calls IssueDevice
 * for its certificate. EncodePerson and ParsePerson map a person to and from JSON, and ParsePerson
 * rejects any record whose keys, certificate or box signature do not belong together.
 * LoadOrCreatePerson joins these with the identity file on disk.
 */
#include "identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileio.h"
#include "base/json_read.h"
#include "base/random.h"
#include "identity/sodium.h"

namespace kivora::identity {
namespace {

const Error kErrRandom = Error::New("identity: rastgele kaynak yok");
const Error kErrSodium = Error::New("identity: kripto kitaplığı başlatılamadı");

// Reads of the identity file are capped at 65,536 bytes.
constexpr uint64_t kIdentityFileCap = 1 << 16;

Bytes SignWith(ByteView priv, ByteView msg) {
  // Callers learn of a malformed key or an unusable libsodium only through the empty result.
  if (priv.size() != crypto_sign_SECRETKEYBYTES || !SodiumReady()) return {};
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), priv.data());
  return sig;
}

// A fresh Ed25519 key pair from the system's random source.
Error NewSigningKey(Bytes& pub, Bytes& priv) {
  if (!SodiumReady()) return kErrSodium;
  // The key pair is derived from a 32-byte random seed. The seed is wiped once the pair exists,
  // because the private key already holds it.
  Bytes seed(crypto_sign_SEEDBYTES);
  if (Error e = RandomFill(seed)) return Error::Wrap(kErrRandom, "identity: rastgele kaynak yok: " + e.Text());
  pub.assign(crypto_sign_PUBLICKEYBYTES, 0);
  priv.assign(crypto_sign_SECRETKEYBYTES, 0);
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return {};
}

void WriteBytes(JsonWriter& w, const Bytes& b) {
  if (b.empty()) {
    w.Null();
  } else {
    w.Base64(b);
  }
}

// The public half stored in a 64-byte private key must be the public key.
bool KeyPairMatches(const Bytes& pub, const Bytes& priv) {
  // libsodium stores an Ed25519 secret key as the 32-byte seed followed by the public key, so
  // bytes 32 to 63 of priv must equal pub. The size checks come first so that the comparison never
  // reads past either buffer.
  return pub.size() == crypto_sign_PUBLICKEYBYTES && priv.size() == crypto_sign_SECRETKEYBYTES &&
         std::equal(pub.begin(), pub.end(), priv.begin() + crypto_sign_SEEDBYTES);
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back so the result stays NUL-terminated even when the name is truncated; on
  // failure the device name is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Error FileError(std::string_view why) { return Error::Wrap(kErrIdentityFile, "identity: kimlik dosyası bozuk: " + std::string(why)); }

}  // namespace

bool SodiumReady() {
  // The function-local static runs sodium_init once, and C++ makes that initialisation
  // thread-safe; a negative result means failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

Bytes Device::Sign(ByteView msg) const { return SignWith(Priv, msg); }
Bytes Person::Sign(ByteView msg) const { return SignWith(Priv, msg); }
std::string Person::ID() const { return Fingerprint(Pub); }

std::string Fingerprint(ByteView pub) {
  uint8_t h[crypto_hash_sha256_BYTES];
  // Called only to make sure libsodium is initialised; its result is not checked here.
  SodiumReady();
  crypto_hash_sha256(h, pub.data(), pub.size());
  // 20 bytes are 160 bits, which base32 writes as exactly 32 characters with no padding.
  std::string b32 = Base32Encode(ByteView(h, 20), false);
  std::string out;
  out.reserve(39);
  for (size_t i = 0; i < b32.size(); ++i) {
    // A hyphen before every fourth character except the first gives eight groups of four and seven
    // hyphens, 39 characters in all.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(b32[i]);
  }
  return out;
}

bool IsPersonID(std::string_view s) {
  if (s.size() != 39) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Positions 4, 9, 14 and so on up to 34 hold the hyphens; every other position must be a
    // base32 letter or digit.
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

Bytes CertBytes(ByteView devicePub, ByteView personPub, std::string_view name, int64_t issuedAt) {
  Bytes out;
  out.reserve(devicePub.size() + personPub.size() + name.size() + 8);
  out.insert(out.end(), devicePub.begin(), devicePub.end());
  out.insert(out.end(), personPub.begin(), personPub.end());
  out.insert(out.end(), name.begin(), name.end());
  // IssuedAt goes in as its 64-bit two's-complement pattern, most significant byte first: 1
  // becomes 00 00 00 00 00 00 00 01.
  uint64_t t = static_cast<uint64_t>(issuedAt);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(t >> shift));
  return out;
}

bool VerifySignature(ByteView pub, ByteView msg, ByteView sig) {
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES || !SodiumReady()) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

bool VerifyDeviceCert(ByteView devicePub, ByteView personPub, std::string_view name, int64_t issuedAt,
                      ByteView sig) {
  // Both keys are checked before any signature work.
  if (devicePub.size() != crypto_sign_PUBLICKEYBYTES || personPub.size() != crypto_sign_PUBLICKEYBYTES) return false;
  // With both keys fixed at 32 bytes, the name is exactly the bytes between the first 64 and the
  // last eight, so the concatenation without separators is unambiguous.
  return VerifySignature(personPub, CertBytes(devicePub, personPub, name, issuedAt), sig);
}

bool VerifyDeviceCert(const DeviceCert& c) {
  return VerifyDeviceCert(c.DevicePub, c.PersonPub, c.Name, c.IssuedAt, c.Sig);
}

Result<Device> IssueDevice(const Person& p, std::string_view name) {
  Device d;
  if (Error e = NewSigningKey(d.Pub, d.Priv)) return e;
  d.Cert.DevicePub = d.Pub;
  d.Cert.PersonPub = p.Pub;
  d.Cert.Name = std::string(name);
  // The issue time is in Unix seconds, taken from the system clock.
  d.Cert.IssuedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  d.Cert.Sig = p.Sign(CertBytes(d.Cert.DevicePub, d.Cert.PersonPub, d.Cert.Name, d.Cert.IssuedAt));
  // An empty signature means the person's private key is malformed.
  if (d.Cert.Sig.empty()) return kErrSodium;
  return d;
}

Result<Person> NewPerson(std::string_view deviceName) {
  Person p;
  if (Error e = NewSigningKey(p.Pub, p.Priv)) return e;
  // The box private key is 32 random bytes, and its public key is the X25519 base-point product.
  if (Error e = RandomFill(p.BoxPriv)) return Error::Wrap(kErrRandom, "identity: rastgele kaynak yok: " + e.Text());
  crypto_scalarmult_base(p.BoxPub.data(), p.BoxPriv.data());
  // The person key signs the box public key, and ParsePerson checks that signature on load.
  p.BoxSig = p.Sign(p.BoxPub);
  auto dev = IssueDevice(p, deviceName);
  if (!dev.ok()) return dev.error();
  p.Device = std::move(*dev);
  return p;
}

// The member order is fixed because this object is embedded in envelope text that is signed and
// then recomputed by receivers.
void WriteCert(JsonWriter& w, const DeviceCert& c) {
  w.BeginObject();
  w.Key("device_pub");
  WriteBytes(w, c.DevicePub);
  w.Key("person_pub");
  WriteBytes(w, c.PersonPub);
  w.Key("name").String(c.Name);
  w.Key("issued_at").Int(c.IssuedAt);
  w.Key("sig");
  WriteBytes(w, c.Sig);
  w.EndObject();
}

std::string EncodeCert(const DeviceCert& c) {
  JsonWriter w;
  WriteCert(w, c);
  return w.Take();
}

Result<DeviceCert> DecodeCert(const nlohmann::json& j) {
  static const Error kErrCert = Error::New("identity: geçersiz sertifika");
  if (!j.is_object()) return kErrCert;
  DeviceCert c;
  if (!ReadBase64(j, "device_pub", c.DevicePub) || !ReadBase64(j, "person_pub", c.PersonPub) ||
      !ReadString(j, "name", c.Name) || !ReadInt(j, "issued_at", c.IssuedAt) || !ReadBase64(j, "sig", c.Sig)) {
    return kErrCert;
  }
  return c;
}

Result<DeviceCert> ParseCert(std::string_view json) {
  auto j = ParseJson(json);
  if (!j) return Error::New("identity: geçersiz sertifika");
  return DecodeCert(*j);
}

std::string EncodePerson(const Person& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("pub");
  WriteBytes(w, p.Pub);
  w.Key("priv");
  WriteBytes(w, p.Priv);
  // Box keys are written as JSON byte arrays rather than base64, and ParsePerson reads them back
  // with ReadByteArray.
  w.Key("box_pub").ByteArray(p.BoxPub);
  w.Key("box_priv").ByteArray(p.BoxPriv);
  w.Key("box_sig");
  WriteBytes(w, p.BoxSig);
  w.Key("device").BeginObject();
  w.Key("pub");
  WriteBytes(w, p.Device.Pub);
  w.Key("priv");
  WriteBytes(w, p.Device.Priv);
  w.Key("cert");
  WriteCert(w, p.Device.Cert);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<Person> ParsePerson(std::string_view json) {
  // libsodium must be ready before the key checks below, which call it directly.
  if (!SodiumReady()) return kErrSodium;
  auto j = ParseJson(json);
  if (!j || !j->is_object()) return FileError("JSON değil");
  Person p;
  if (!ReadBase64(*j, "pub", p.Pub) || !ReadBase64(*j, "priv", p.Priv) || !ReadByteArray(*j, "box_pub", p.BoxPub) ||
      !ReadByteArray(*j, "box_priv", p.BoxPriv) || !ReadBase64(*j, "box_sig", p.BoxSig)) {
    return FileError("alan türü");
  }
  auto dev = j->find("device");
  if (dev == j->end() || !dev->is_object()) return FileError("cihaz yok");
  if (!ReadBase64(*dev, "pub", p.Device.Pub) || !ReadBase64(*dev, "priv", p.Device.Priv)) return FileError("cihaz");
  auto cert = dev->find("cert");
  if (cert == dev->end()) return FileError("sertifika yok");
  auto c = DecodeCert(*cert);
  if (!c.ok()) return FileError("sertifika");
  p.Device.Cert = std::move(*c);

  // A damaged file must stop the start, not produce signatures nobody accepts.
  if (!KeyPairMatches(p.Pub, p.Priv)) return FileError("kişi anahtarı");
  if (!KeyPairMatches(p.Device.Pub, p.Device.Priv)) return FileError("cihaz anahtarı");
  // The certificate must name exactly this device key and this person key, and must carry a valid
  // person signature.
  if (p.Device.Cert.DevicePub != p.Device.Pub || p.Device.Cert.PersonPub != p.Pub ||
      !VerifyDeviceCert(p.Device.Cert)) {
    return FileError("sertifika imzası");
  }
  uint8_t boxPub[32];
  // Recomputing the box public key from its private half catches a mismatched pair. p.Pub is known
  // to be 32 bytes here because KeyPairMatches passed.
  crypto_scalarmult_base(boxPub, p.BoxPriv.data());
  if (!std::equal(p.BoxPub.begin(), p.BoxPub.end(), boxPub) || p.BoxSig.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(p.BoxSig.data(), p.BoxPub.data(), p.BoxPub.size(), p.Pub.data()) != 0) {
    return FileError("kutu anahtarı");
  }
  return p;
}

Result<Person> LoadOrCreatePerson(const std::filesystem::path& path) {
  // Only a missing file leads to a new identity; any other read failure is returned to the caller.
  auto text = ReadFileChecked(path, kIdentityFileCap);
  if (!text.ok()) {
    if (!text.error().Is(kErrFileNotFound)) return text.error();
    auto p = NewPerson(HostName());
    if (!p.ok()) return p.error();
    // The new record is written before it is returned, so a failed write leaves no identity in
    // use.
    if (Error e = WriteFileAtomic(path, IndentJson(EncodePerson(*p), "  "), 0600)) return e;
    return p;
  }
  // The file holds private keys: never leave it readable by others.
  struct stat st {};
  // Group and other permission bits are cleared before parsing, so a corrupt file is tightened
  // too; a failing stat or chmod is ignored.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  return ParsePerson(*text);
}

}  // namespace kivora::identity
