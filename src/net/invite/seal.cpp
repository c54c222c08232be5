/*
 * Turns signed envelopes into room-scoped ciphertext and back. DeriveRoomKeys expands a room ID
 * with HKDF-SHA-256 into two 32-byte keys. RoomTag turns the tag key and a time into a label that
 * changes with each 600-second bucket. Seal compresses the envelope JSON with raw DEFLATE and
 * encrypts it with XChaCha20-Poly1305 under a random nonce. Open undoes those steps in reverse
 * order, with a cap on inflated size and then checks of signature and recipient. The envelope key
 * from DeriveRoomKeys goes to Seal and Open, the tag key to RoomTag.
 */
#include "net/invite/seal.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <zlib.h>

#include <climits>
#include <memory>

#include "base/encoding.h"
#include "base/random.h"
#include "identity/sodium.h"

namespace kivora::invite {
namespace {

// Protocol constants: instances with other labels cannot talk to each other.
constexpr char kSalt[] = "kivora-room-salt";  // 16 bytes
constexpr char kInfo[] = "keys";              // 4 bytes
// The counts leave out the terminating NUL, matching the lengths 16 and 4 passed to HKDF below.
static_assert(sizeof kSalt - 1 == 16 && sizeof kInfo - 1 == 4);

// The 24-byte extended nonce is drawn at random for each message, so no counter has to be kept
// between seals.
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kMac = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const Error kErrKdf = Error::New("invite: anahtar türetilemedi");
const Error kErrCompress = Error::New("invite: sıkıştırılamadı");
const Error kErrRandom = Error::New("invite: rastgele kaynak yok");
const Error kErrCrypto = Error::New("invite: kripto kitaplığı başlatılamadı");

// Compresses in a single deflate call with Z_FINISH, since the output buffer is sized by
// deflateBound for the whole input. windowBits -15 selects raw DEFLATE with no zlib header or
// checksum, matching inflateInit2(-15) in InflateRawLimited. Inputs above UINT_MAX / 2 are refused
// because avail_in is an unsigned int.
Result<Bytes> DeflateRaw(ByteView in) {
  if (in.size() > UINT_MAX / 2) return kErrCompress;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return kErrCompress;
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return kErrCompress;
  return out;
}

// Inflates at most kMaxEnvelope + 1 bytes: as soon as that much has come out
// the stream is abandoned, whatever the rest of the input would give.
Result<Bytes> InflateRawLimited(ByteView in) {
  if (in.size() > UINT_MAX / 2) return kErrSealed;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return kErrSealed;
  // One byte more than the limit, so a stream that would exceed kMaxEnvelope can be told apart
  // from one of exactly kMaxEnvelope bytes.
  Bytes out(kMaxEnvelope + 1);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  size_t produced = z.total_out;
  inflateEnd(&z);
  // Size is checked before status, so an oversized stream reports kErrTooBig even though it never
  // reached Z_STREAM_END.
  if (produced > kMaxEnvelope) return kErrTooBig;
  if (rc != Z_STREAM_END) return kErrSealed;
  out.resize(produced);
  return out;
}

}  // namespace

// Takes 64 bytes of HKDF output: the first 32 become the envelope key, the last 32 the tag key.
// The same room ID always gives the same pair, so members who know the ID reach the same keys.
Result<RoomKeys> DeriveRoomKeys(std::string_view roomID) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return kErrKdf;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return kErrKdf;
  // The OSSL_PARAM constructors take non-const pointers, hence the mutable copies here and the
  // char array for the digest name.
  std::string ikm(roomID), salt(kSalt, 16), info(kInfo, 4);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  uint8_t okm[64];
  if (EVP_KDF_derive(ctx.get(), okm, sizeof okm, params) != 1) return kErrKdf;
  RoomKeys keys;
  std::copy(okm, okm + 32, keys.Envelope.begin());
  std::copy(okm + 32, okm + 64, keys.Tag.begin());
  // Wipes the stack copy of the key material once it has been split into the two keys.
  sodium_memzero(okm, sizeof okm);
  return keys;
}

std::string RoomTag(const RoomKey& tagKey, TimePoint t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t period = kTagPeriod.count();
  // Floor division: secs 1199 gives 1, and secs -1 gives 0 - 1 = -1, where plain division would
  // put it in bucket 0 together with seconds 0 to 599.
  int64_t bucket = secs / period - (secs % period < 0 ? 1 : 0);  // floor, also before 1970
  std::string text = std::to_string(bucket);
  identity::SodiumReady();
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, tagKey.data(), tagKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, mac);
  // Only the first 16 of the 32 HMAC bytes are kept, giving 32 hex characters.
  return HexEncode(ByteView(mac, 16));
}

Result<std::string> Seal(const RoomKey& envelopeKey, const identity::Person& me, std::string_view type,
                         std::string_view to, std::string_view room, std::string_view body) {
  auto env = identity::NewEnvelope(me, type, to, room, body);
  if (!env.ok()) return env.error();
  if (!identity::SodiumReady()) return kErrCrypto;
  auto packed = DeflateRaw(AsBytes(env->Json()));
  if (!packed.ok()) return packed.error();
  // Layout is nonce | ciphertext | MAC. The nonce is written into the buffer first and then read
  // from there by the encrypt call.
  Bytes out(kNonce + packed->size() + kMac);
  if (Error e = RandomFill(std::span<uint8_t>(out.data(), kNonce))) {
    return Error::Wrap(kErrRandom, "invite: rastgele kaynak yok: " + e.Text());
  }
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &clen, packed->data(), packed->size(), nullptr, 0,
                                             nullptr, out.data(), envelopeKey.data());
  // clen is the packed size plus kMac.
  out.resize(kNonce + clen);
  return Base64Encode(out);
}

Result<identity::Envelope> Open(const RoomKey& envelopeKey, const identity::Person& me, std::string_view sealed) {
  auto raw = Base64Decode(sealed);
  // Apart from kErrTooBig, every failure in Open gives the same kErrSealed, so a caller cannot
  // tell which check failed.
  if (!raw.ok() || raw->size() < kNonce + kMac || !identity::SodiumReady()) return kErrSealed;
  Bytes plain(raw->size() - kNonce - kMac);
  unsigned long long plen = 0;
  // Decrypts everything after the nonce, MAC included; the nonce comes from the first kNonce
  // bytes.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, raw->data() + kNonce,
                                                 raw->size() - kNonce, nullptr, 0, raw->data(),
                                                 envelopeKey.data()) != 0) {
    return kErrSealed;
  }
  plain.resize(plen);
  auto json = InflateRawLimited(plain);
  if (!json.ok()) return json.error();
  auto env = identity::ParseEnvelope(AsChars(*json));
  // The room key alone is not enough: the envelope must also carry a valid signature and be
  // addressed to this person.
  if (!env.ok() || !env->Verify() || env->To != me.ID()) return kErrSealed;
  return env;
}

}  // namespace kivora::invite
