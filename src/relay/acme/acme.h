// Our ACME client (RFC 8555): an ES256 account, orders for exactly the
// configured names, HTTP-01 and TLS-ALPN-01 (RFC 8737) challenges, finalisation
// with a CSR, the key and chain cached in a directory, and renewal well before
// expiry. The Manager also supplies the TLS context that serves the current
// certificate and answers TLS-ALPN-01 validation handshakes.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"

namespace kivora::relay::acme {

inline constexpr std::string_view kALPNProto = "acme-tls/1";
inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

// The ALPN choice of our TLS listeners: "acme-tls/1" when offered (only the
// validation handshake offers it) and `acme` is not null, else "http/1.1".
// HTTP/2 is not offered because the server speaks HTTP/1.1 only.
int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* acme);

struct Options {
  std::vector<std::string> Domains;
  std::string Email;
  std::string Directory;  // empty: Let's Encrypt
  std::string Roots;      // PEM file of extra roots for the authority's HTTPS, optional
  std::filesystem::path CacheDir;
  // Challenge types in order of preference.
  std::vector<std::string> Challenges = {"tls-alpn-01", "http-01"};
  Logger Log;
};

// --- pieces exposed for tests
// An EC P-256 key in PEM, or a fresh one.
struct Key;
struct KeyDeleter {
  void operator()(Key* k) const;
};
using KeyPtr = std::unique_ptr<Key, KeyDeleter>;
Result<KeyPtr> NewKey();
Result<KeyPtr> ParseKey(std::string_view pem);
std::string KeyPEM(const Key& k);
// The JWK of the public key ({"crv","kty","x","y"} in that order) and its
// RFC 7638 thumbprint, base64url.
std::string JWK(const Key& k);
std::string Thumbprint(const Key& k);
// A flattened JWS with ES256 over `payload` ("" for POST-as-GET); `kid` empty
// means the JWK goes into the protected header.
Result<std::string> SignJWS(const Key& k, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload);
// A DER CSR for `names` (the first also as common name).
Result<Bytes> MakeCSR(const Key& k, const std::vector<std::string>& names);
// The self-signed TLS-ALPN-01 certificate (PEM) for `name` and a key authorization.
Result<std::string> ChallengeCert(const Key& k, std::string_view name, std::string_view key_auth);
// Seconds until the first certificate in `pem` expires (negative when past).
Result<int64_t> SecondsLeft(std::string_view pem);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the task that obtains and renews the certificate; Stop ends it.
  void Start();
  void Stop();
  // Obtains a certificate now unless the cached one has more than 30 days left.
  Error Ensure();

  // Serves the current certificate (and the validation certificates).
  std::shared_ptr<boost::asio::ssl::context> TLSContext();
  // The key authorization for an HTTP-01 token, if one is pending.
  std::optional<std::string> HTTPChallenge(const std::string& token) const;
  // The current chain in PEM, empty before the first certificate.
  std::string CertificatePEM() const;

  struct Impl;

 private:
  Manager() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivora::relay::acme
