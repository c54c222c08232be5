/*
 * Obtains a certificate from an ACME authority and serves it through a server TLS context. The
 * Manager's renewal task calls Ensure, which runs Obtain when fewer than 30 days remain. Obtain
 * logs in with a cached P-256 account key, orders the domains, answers each authorization by
 * http-01 (through HTTPChallenge) or by a validation certificate, then finalises with a CSR and
 * installs the returned chain. Each POST is a JWS that spends one server nonce. TLS handshakes
 * read the installed key, chain and validation certificates under the Impl mutex while the renewal
 * task replaces them.
 */
#include "relay/acme/acme.h"

#include <utility>  // before asio: its awaitable needs std::exchange

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/fileio.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/task.h"

namespace kivora::relay::acme {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Owns one OpenSSL key; KeyDeleter frees both the EVP_PKEY and the wrapper.
struct Key {
  EVP_PKEY* pkey = nullptr;
};
void KeyDeleter::operator()(Key* k) const {
  if (k != nullptr) EVP_PKEY_free(k->pkey);
  delete k;
}

namespace {

const Error kErrACME = Error::New("relay: ACME");

// Every failure wraps kErrACME under its own message.
Error Fail(std::string_view what) { return Error::Wrap(kErrACME, "relay: ACME: " + std::string(what)); }

std::string B64U(ByteView b) { return Base64UrlEncode(b); }
std::string B64U(std::string_view s) { return Base64UrlEncode(AsBytes(s)); }

Bytes Sha256(ByteView b) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Coordinates are left-padded to exactly 32 bytes, since a P-256 JWK needs fixed-length x and y.
std::pair<Bytes, Bytes> PublicXY(const Key& k) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(k.pkey, "qx", &x);
  EVP_PKEY_get_bn_param(k.pkey, "qy", &y);
  Bytes bx(32), by(32);
  if (x != nullptr) BN_bn2binpad(x, bx.data(), 32);
  if (y != nullptr) BN_bn2binpad(y, by.data(), 32);
  BN_free(x);
  BN_free(y);
  return {bx, by};
}

}  // namespace

// Walks the client's list of length-prefixed protocol names. The ACME protocol is chosen only when
// acme is non-null, and otherwise "http/1.1". If neither is offered, the reply is NOACK and the
// handshake goes on without ALPN. out points just past the chosen entry's length byte.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* acme) {
  auto offered = [&](std::string_view p) -> const unsigned char* {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int l = in[i];
      // An entry that runs past the end of the list ends the search.
      if (i + 1 + l > inlen) return nullptr;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), l) == p) return in + i;
      i += 1 + l;
    }
    return nullptr;
  };
  for (std::string_view p : {kALPNProto, std::string_view("http/1.1")}) {
    if (p == kALPNProto && acme == nullptr) continue;
    if (const unsigned char* at = offered(p)) {
      *out = at + 1;
      *outlen = at[0];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<KeyPtr> NewKey() {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  if (p == nullptr) return Fail("anahtar üretilemedi");
  KeyPtr k(new Key());
  k->pkey = p;
  return k;
}

// Takes any PEM private key, but refuses keys that are not EC.
Result<KeyPtr> ParseKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (p == nullptr) return Fail("anahtar okunamadı");
  if (EVP_PKEY_get_base_id(p) != EVP_PKEY_EC) {
    EVP_PKEY_free(p);
    return Fail("anahtar EC değil");
  }
  KeyPtr k(new Key());
  k->pkey = p;
  return k;
}

// Written without a cipher, so the PEM is unencrypted; callers store it with 0600 permissions.
std::string KeyPEM(const Key& k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k.pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Only the required members, in lexicographic order crv, kty, x, y. Thumbprint hashes exactly this
// text.
std::string JWK(const Key& k) {
  auto [x, y] = PublicXY(k);
  return JsonWriter()
      .BeginObject()
      .Key("crv")
      .String("P-256")
      .Key("kty")
      .String("EC")
      .Key("x")
      .String(B64U(x))
      .Key("y")
      .String(B64U(y))
      .EndObject()
      .Take();
}

// Base64url of the SHA-256 of the JWK text above; it is the second half of every key
// authorization.
std::string Thumbprint(const Key& k) { return B64U(Sha256(AsBytes(JWK(k)))); }

// With an empty kid, the header embeds the full JWK; Login clears kid for newAccount, so that
// request uses this form. Every later request names the account URL instead.
Result<std::string> SignJWS(const Key& k, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  JsonWriter h;
  h.BeginObject().Key("alg").String("ES256");
  if (kid.empty()) {
    h.Key("jwk").Raw(JWK(k));
  } else {
    h.Key("kid").String(kid);
  }
  h.Key("nonce").String(nonce).Key("url").String(url).EndObject();
  std::string prot = B64U(h.str());
  std::string pay = B64U(payload);
  std::string input = prot + "." + pay;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t der_len = 0;
  Bytes der;
  // The first EVP_DigestSign call only reports the DER size; the second produces the signature.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k.pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_DigestSign(ctx, der.data(), &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                        input.size()) == 1;
    der.resize(der_len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("imzalanamadı");
  // JWS wants r and s as two 32-byte numbers, not DER.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Fail("imza çözülemedi");
  Bytes raw(64);
  // Each of r and s is left-padded to 32 bytes, giving the 64-byte ES256 signature.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  // The flattened JSON form: protected header, payload and signature, each base64url.
  return JsonWriter()
      .BeginObject()
      .Key("protected")
      .String(prot)
      .Key("payload")
      .String(pay)
      .Key("signature")
      .String(B64U(raw))
      .EndObject()
      .Take();
}

namespace {
// Builds "DNS:a,DNS:b" from the names. When exts is given, the extension is pushed into that
// stack, which owns it afterwards. Otherwise X509_add_ext copies it onto cert and the local one is
// freed here.
bool AddSAN(X509_EXTENSIONS* exts, X509* cert, const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return false;
  bool ok = exts != nullptr ? sk_X509_EXTENSION_push(exts, ext) > 0 : X509_add_ext(cert, ext, -1) == 1;
  if (exts == nullptr) X509_EXTENSION_free(ext);
  return ok;
}

// Only letters, digits, '-' and '.', up to 253 characters. This keeps ',' and ':' out of the SAN
// string AddSAN builds, and it rules out wildcards.
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}
}  // namespace

// CN is the first name and the SAN lists all names. The request is signed with the certificate key
// and returned as DER.
Result<Bytes> MakeCSR(const Key& k, const std::vector<std::string>& names) {
  if (names.empty()) return Fail("alan adı yok");
  for (const auto& n : names) {
    if (!ValidName(n)) return Fail("geçersiz alan adı " + n);
  }
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_REQ_set_pubkey(req, k.pkey);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  bool ok = AddSAN(exts, nullptr, names) && X509_REQ_add_extensions(req, exts) == 1 &&
            X509_REQ_sign(req, k.pkey, EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  Bytes der;
  if (ok) {
    // First call measures the DER length, second call writes it.
    int n = i2d_X509_REQ(req, nullptr);
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509_REQ(req, &p);
  }
  X509_REQ_free(req);
  if (!ok) return Fail("CSR yapılamadı");
  return der;
}

// A self-signed validation certificate for one name, with its CN and SAN both set to that name.
Result<std::string> ChallengeCert(const Key& k, std::string_view name, std::string_view key_auth) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdated one hour so a validator whose clock is slightly behind still accepts it; it stays
  // valid for seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* subj = X509_get_subject_name(cert);
  std::string n(name);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(n.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subj);
  X509_set_pubkey(cert, k.pkey);
  bool ok = AddSAN(nullptr, cert, {n});
  // id-pe-acmeIdentifier: a critical extension holding the DER OCTET STRING of
  // the SHA-256 of the key authorization.
  Bytes digest = Sha256(AsBytes(key_auth));
  // 0x04 is the DER OCTET STRING tag and 0x20 the 32-byte length of the digest that follows.
  Bytes value{0x04, 0x20};
  value.insert(value.end(), digest.begin(), digest.end());
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
  // The third argument, 1, marks the extension critical.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, os);
  ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1 && X509_sign(cert, k.pkey, EVP_sha256()) > 0;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(oid);
  std::string out;
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  X509_free(cert);
  if (!ok) return Fail("doğrulama sertifikası yapılamadı");
  return out;
}

// Reads the first certificate in the PEM and returns seconds from now until notAfter: 2 days and 5
// seconds give 172805. The result is negative once the certificate has expired.
Result<int64_t> SecondsLeft(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return Fail("sertifika okunamadı");
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
  X509_free(cert);
  return int64_t{days} * 86400 + secs;
}

namespace {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Url {
  std::string host, port, target;
};

Result<Url> ParseHttpsUrl(std::string_view u) {
  constexpr std::string_view kScheme = "https://";
  if (u.rfind(kScheme, 0) != 0) return Fail("https adresi değil");
  u.remove_prefix(kScheme.size());
  size_t slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
  } else {
    out.host = std::string(hostport);
    out.port = "443";
  }
  if (out.host.empty()) return Fail("adreste sunucu yok");
  return out;
}

// One HTTPS exchange with the authority, within 30 s.
Result<Response> Fetch(ssl::context& tls, std::string_view method, const std::string& url, const std::string& body,
                       const std::string& content_type) {
  auto u = ParseHttpsUrl(url);
  if (!u) return u.error();
  net::io_context io;
  Response out;
  beast::error_code err;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        beast::error_code ec;
        tcp::resolver r(io);
        auto eps = co_await r.async_resolve(u->host, u->port, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          err = ec;
          co_return;
        }
        beast::ssl_stream<beast::tcp_stream> s(io, tls);
        SSL_set_tlsext_host_name(s.native_handle(), u->host.c_str());
        s.set_verify_mode(ssl::verify_peer);
        s.set_verify_callback(ssl::host_name_verification(u->host));
        co_await beast::get_lowest_layer(s).async_connect(eps, net::redirect_error(net::use_awaitable, ec));
        if (!ec) co_await s.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          err = ec;
          co_return;
        }
        http::request<http::string_body> req{http::string_to_verb(beast::string_view(method.data(), method.size())), u->target, 11};
        // The Host header leaves out the default port 443.
        req.set(http::field::host, u->port == "443" ? u->host : u->host + ":" + u->port);
        req.set(http::field::user_agent, "kivora-relay");
        if (!content_type.empty()) req.set(http::field::content_type, content_type);
        req.body() = body;
        req.prepare_payload();
        co_await http::async_write(s, req, net::redirect_error(net::use_awaitable, ec));
        beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        // Response bodies are capped at 1 MiB; a larger body makes the read fail.
        p.body_limit(1 << 20);
        p.skip(method == "HEAD");  // a HEAD answer announces a body it does not carry
        if (!ec) co_await http::async_read(s, buf, p, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          err = ec;
          co_return;
        }
        auto res = p.release();
        out.status = static_cast<int>(res.result_int());
        for (const auto& f : res) {
          std::string name(f.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          out.headers[name] = std::string(f.value());
        }
        out.body = std::move(res.body());
        beast::error_code ignored;
        beast::get_lowest_layer(s).close();
      },
      net::detached);
  io.run_for(30s);
  // run_for returns early when the coroutine finishes; a context that has not stopped means the
  // exchange was still running after 30 s.
  if (!io.stopped()) return Fail("zaman aşımı: " + url);
  if (err) return Fail(err.message() + ": " + url);
  return out;
}

// A missing or unreadable file reads as empty, which callers treat as absent.
std::string ReadAll(const std::filesystem::path& p) {
  auto got = ReadFileCapped(p, 1 << 20);
  return got ? *got : std::string();
}

}  // namespace

// Shared state of one Manager. The renewal task uses it through a raw pointer, and TLS callbacks
// get the same pointer as their argument.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  Options opt;
  Logger log;
  std::shared_ptr<ssl::context> client_tls;  // for talking to the authority
  std::shared_ptr<ssl::context> server_tls;

  // mu guards cert, chain, key, chain_pem, http_tokens and alpn_certs. account, kid, nonce and dir
  // are used only along the Obtain path, without the lock.
  mutable std::mutex mu;
  std::shared_ptr<X509> cert;  // the leaf
  std::shared_ptr<STACK_OF(X509)> chain;
  std::shared_ptr<EVP_PKEY> key;
  std::string chain_pem;
  std::map<std::string, std::string> http_tokens;  // token -> key authorization
  struct AlpnCert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
  };
  std::map<std::string, AlpnCert> alpn_certs;  // name -> validation certificate

  KeyPtr account;
  std::string kid, nonce;
  nlohmann::json dir;

  CancelSource stop;
  TaskGroup tasks;

  std::filesystem::path CertPath() const { return opt.CacheDir / "cert.pem"; }

  // Installs a key followed by its chain (PEM).
  Error Install(const std::string& pem) {
    // The PEM is read twice from the start: once for the private key, once for every certificate.
    // The first certificate is the leaf and the rest form the chain. The key must match the leaf.
    // All fields are swapped under mu, so a handshake sees either the old set or the new one.
    // chain_pem starts at the first certificate, so CertificatePEM never exposes the key.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::shared_ptr<STACK_OF(X509)> ch(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    X509* leaf = nullptr;
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (leaf == nullptr) {
        leaf = c;
      } else {
        sk_X509_push(ch.get(), c);
      }
    }
    BIO_free(bio);
    if (k == nullptr || leaf == nullptr || X509_check_private_key(leaf, k) != 1) {
      EVP_PKEY_free(k);
      X509_free(leaf);
      return Fail("önbellekteki sertifika bozuk");
    }
    std::lock_guard lk(mu);
    key.reset(k, EVP_PKEY_free);
    cert.reset(leaf, X509_free);
    chain = ch;
    size_t at = pem.find("-----BEGIN CERTIFICATE-----");
    chain_pem = at == std::string::npos ? std::string() : pem.substr(at);
    return {};
  }

  // The client hello decides which certificate the handshake presents.
  static int OnClientHello(SSL* s, int* alert, void* arg) {
    // arg is the Impl pointer registered in Manager::New.
    auto* self = static_cast<Impl*>(arg);
    const unsigned char* ext = nullptr;
    size_t len = 0;
    bool wants_acme = false;
    // The ALPN extension is a 2-byte list length followed by length-prefixed names, so the scan
    // starts at offset 2.
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
        len >= 2) {
      for (size_t i = 2; i < len;) {
        size_t l = ext[i];
        if (i + 1 + l > len) break;
        if (std::string_view(reinterpret_cast<const char*>(ext + i + 1), l) == kALPNProto) wants_acme = true;
        i += 1 + l;
      }
    }
    std::string sni = ServerName(s);
    std::lock_guard lk(self->mu);
    if (wants_acme) {
      auto it = self->alpn_certs.find(sni);
      // A validation handshake for a name with no pending validation certificate fails with
      // unrecognized_name.
      if (it == self->alpn_certs.end()) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
      }
      SSL_use_certificate(s, it->second.cert.get());
      SSL_use_PrivateKey(s, it->second.key.get());
      return SSL_CLIENT_HELLO_SUCCESS;
    }
    // Until a certificate is installed, every ordinary handshake fails with an internal-error
    // alert.
    if (!self->cert) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // The final 1 replaces any certificate already set on this connection.
    SSL_use_cert_and_key(s, self->cert.get(), self->key.get(), self->chain.get(), 1);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Reads only the first entry of the server-name list, and only if its type byte is 0. A name
  // length of 2 means the name occupies bytes 5 and 6. The name is lowercased before lookup.
  static std::string ServerName(SSL* s) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &ext, &len) != 1 || len < 5) return {};
    // list length (2), type (1), name length (2), name
    size_t n = (size_t{ext[3]} << 8) | ext[4];
    if (ext[2] != 0 || 5 + n > len) return {};
    std::string name(reinterpret_cast<const char*>(ext + 5), n);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  // --- the protocol
  Result<Response> Post(const std::string& url, const std::string& payload) {
    // Each nonce is spent once. When none is held, a HEAD to newNonce fetches one; after that,
    // each response supplies the next. A badNonce rejection is retried, up to five attempts in
    // all.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (nonce.empty()) {
        auto r = Fetch(*client_tls, "HEAD", dir.value("newNonce", ""), "", "");
        if (!r) return r.error();
        nonce = r->Header("replay-nonce");
        if (nonce.empty()) return Fail("nonce alınamadı");
      }
      auto jws = SignJWS(*account, kid, nonce, url, payload);
      if (!jws) return jws.error();
      // Cleared before sending, so a failed exchange never leaves the spent nonce behind.
      nonce.clear();
      auto r = Fetch(*client_tls, "POST", url, *jws, "application/jose+json");
      if (!r) return r;
      nonce = r->Header("replay-nonce");
      if (r->status == 400 && r->body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) continue;
      return r;
    }
    return Fail("nonce tekrar tekrar reddedildi");
  }

  // A status of 300 or above fails with the first 300 bytes of the body. location, when given,
  // receives the Location header.
  Result<nlohmann::json> PostJson(const std::string& url, const std::string& payload, std::string* location = nullptr) {
    auto r = Post(url, payload);
    if (!r) return r.error();
    if (r->status >= 300) return Fail("yanıt " + std::to_string(r->status) + ": " + r->body.substr(0, 300));
    if (location != nullptr) *location = r->Header("location");
    auto j = ParseJson(r->body);
    if (!j || !j->is_object()) return Fail("JSON değil: " + url);
    return *j;
  }

  // The directory must name newNonce, newAccount and newOrder. The account key is loaded from the
  // cache, or created and saved with mode 0600 so later runs reuse the same account. Both 200 (an
  // existing account) and 201 (a new one) are accepted, and the Location header becomes kid.
  Error Login() {
    auto d = Fetch(*client_tls, "GET", opt.Directory, "", "");
    if (!d) return d.error();
    auto j = ParseJson(d->body);
    if (d->status != 200 || !j || !j->is_object() || !(*j)["newNonce"].is_string() || !(*j)["newAccount"].is_string() ||
        !(*j)["newOrder"].is_string()) {
      return Fail("dizin okunamadı");
    }
    dir = *j;
    auto keyPath = opt.CacheDir / "account.key";
    std::string pem = ReadAll(keyPath);
    if (!pem.empty()) {
      auto k = ParseKey(pem);
      if (!k) return k.error();
      account = std::move(*k);
    } else {
      auto k = NewKey();
      if (!k) return k.error();
      account = std::move(*k);
      if (Error e = WriteFileAtomic(keyPath, KeyPEM(*account), 0600)) return e;
    }
    JsonWriter w;
    w.BeginObject().Key("termsOfServiceAgreed").Bool(true);
    if (!opt.Email.empty()) w.Key("contact").BeginArray().String("mailto:" + opt.Email).EndArray();
    w.EndObject();
    kid.clear();
    auto r = Post(dir["newAccount"].get<std::string>(), w.str());
    if (!r) return r.error();
    if (r->status != 200 && r->status != 201) return Fail("hesap açılamadı: " + r->body.substr(0, 300));
    kid = r->Header("location");
    if (kid.empty()) return Fail("hesap adresi yok");
    return {};
  }

  // Polls `url` until its status leaves the pending states.
  Result<nlohmann::json> Poll(const std::string& url) {
    // At most 120 rounds one second apart, plus request time. Stop ends the wait at once.
    for (int i = 0; i < 120; ++i) {
      auto j = PostJson(url, "");
      if (!j) return j;
      std::string st = j->value("status", "");
      if (st != "pending" && st != "processing") return j;
      if (stop.Token().WaitFor(1s)) return Fail("durduruldu");
    }
    return Fail("zaman aşımı: " + url);
  }

  // Picks the first type in opt.Challenges that the authorization offers. http-01 is published in
  // http_tokens; any other chosen type gets a fresh key and validation certificate in alpn_certs,
  // keyed by the identifier. Both entries are removed after polling, whether validation succeeded
  // or not.
  Error Authorize(const std::string& authz_url) {
    auto a = PostJson(authz_url, "");
    if (!a) return a.error();
    if (a->value("status", "") == "valid") return {};
    std::string name = (*a)["identifier"].value("value", "");
    const nlohmann::json* chosen = nullptr;
    std::string type;
    for (const auto& want : opt.Challenges) {
      for (const auto& c : (*a)["challenges"]) {
        if (c.is_object() && c.value("type", "") == want) {
          chosen = &c;
          type = want;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen == nullptr) return Fail("uygun doğrulama yok: " + name);
    std::string token = chosen->value("token", "");
    std::string url = chosen->value("url", "");
    // The token may contain only base64url characters before it is used as a lookup key and in the
    // key authorization.
    for (char c : token) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return Fail("geçersiz belirteç");
    }
    std::string key_auth = token + "." + Thumbprint(*account);
    if (type == "http-01") {
      std::lock_guard lk(mu);
      http_tokens[token] = key_auth;
    } else {
      auto k = NewKey();
      if (!k) return k.error();
      auto pem = ChallengeCert(**k, name, key_auth);
      if (!pem) return pem.error();
      BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
      X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      EVP_PKEY* kp = (*k)->pkey;
      // The extra reference keeps the key alive in alpn_certs after KeyPtr k frees its own
      // reference at scope end.
      EVP_PKEY_up_ref(kp);
      std::lock_guard lk(mu);
      alpn_certs[name] = AlpnCert{std::shared_ptr<X509>(c, X509_free), std::shared_ptr<EVP_PKEY>(kp, EVP_PKEY_free)};
    }
    auto started = PostJson(url, "{}");
    // The authorization is polled only if the server accepted the challenge response; otherwise
    // that error is carried through to cleanup.
    Result<nlohmann::json> done = started.ok() ? Poll(authz_url) : Result<nlohmann::json>(started.error());
    {
      std::lock_guard lk(mu);
      http_tokens.erase(token);
      alpn_certs.erase(name);
    }
    if (!done) return done.error();
    if (done->value("status", "") != "valid") return Fail("doğrulama başarısız: " + name + ": " + done->dump().substr(0, 400));
    return {};
  }

  // Login, order all domains, authorize each, wait for "ready", finalise with a CSR for a fresh
  // key, wait for "valid", then download the chain with an empty POST. The bundle is the new key
  // followed by the chain.
  Error Obtain() {
    if (Error e = Login()) return e;
    JsonWriter w;
    w.BeginObject().Key("identifiers").BeginArray();
    for (const auto& d : opt.Domains) w.BeginObject().Key("type").String("dns").Key("value").String(d).EndObject();
    w.EndArray().EndObject();
    std::string order_url;
    auto order = PostJson(dir["newOrder"].get<std::string>(), w.str(), &order_url);
    if (!order) return order.error();
    if (order_url.empty()) return Fail("sipariş adresi yok");
    for (const auto& a : (*order)["authorizations"]) {
      if (!a.is_string()) return Fail("geçersiz sipariş");
      if (Error e = Authorize(a.get<std::string>())) return e;
    }
    auto o = Poll(order_url);
    if (!o) return o.error();
    if (o->value("status", "") != "ready") return Fail("sipariş hazır değil: " + o->value("status", ""));
    auto certKey = NewKey();
    if (!certKey) return certKey.error();
    auto csr = MakeCSR(**certKey, opt.Domains);
    if (!csr) return csr.error();
    std::string fin = JsonWriter().BeginObject().Key("csr").String(B64U(*csr)).EndObject().Take();
    auto f = PostJson((*o).value("finalize", ""), fin);
    if (!f) return f.error();
    auto done = Poll(order_url);
    if (!done) return done.error();
    if (done->value("status", "") != "valid") return Fail("sipariş tamamlanamadı");
    auto pem = Post(done->value("certificate", ""), "");
    if (!pem) return pem.error();
    if (pem->status != 200) return Fail("sertifika indirilemedi");
    std::string bundle = KeyPEM(**certKey) + pem->body;
    if (Error e = Install(bundle)) return e;
    // Installing first means a bundle Install rejects never reaches the cache.
    if (Error e = WriteFileAtomic(CertPath(), bundle, 0600)) return e;
    log.Info("sertifika alındı", {{"alan", opt.Domains.front()}});
    return {};
  }

  // Returns -1 when nothing is installed or the chain cannot be read, so Ensure treats that case
  // as needing a certificate.
  int64_t Left() const {
    std::lock_guard lk(mu);
    if (chain_pem.empty()) return -1;
    auto s = SecondsLeft(chain_pem);
    return s ? *s : -1;
  }
};

// Checks the domains, fills in the default directory and makes the cache folder private. The
// authority client trusts the system roots plus the optional Roots file, and the server context
// requires TLS 1.2 or later. A valid cached bundle is installed at once; no network request is
// made here.
Result<std::unique_ptr<Manager>> Manager::New(Options o) {
  if (o.Domains.empty()) return Fail("alan adı yok");
  for (const auto& d : o.Domains) {
    if (!ValidName(d)) return Fail("geçersiz alan adı " + d);
  }
  if (o.Directory.empty()) o.Directory = std::string(kLetsEncrypt);
  if (Error e = MakeDirPrivate(o.CacheDir)) return e;
  auto impl = std::make_shared<Impl>();
  impl->log = o.Log;
  impl->opt = std::move(o);
  impl->client_tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  impl->client_tls->set_default_verify_paths();
  if (!impl->opt.Roots.empty()) {
    beast::error_code ec;
    impl->client_tls->load_verify_file(impl->opt.Roots, ec);
    if (ec) return Fail("kök sertifikalar okunamadı: " + ec.message());
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_client_hello_cb(tls->native_handle(), &Impl::OnClientHello, impl.get());
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), SelectALPN, impl.get());
  impl->server_tls = tls;
  std::string cached = ReadAll(impl->CertPath());
  // Install returns an Error that is truthy on failure, in which case the manager starts without a
  // certificate.
  if (!cached.empty() && impl->Install(cached)) impl->log.Warn("önbellekteki sertifika kullanılamadı");
  std::unique_ptr<Manager> m(new Manager());
  m->impl_ = std::move(impl);
  return m;
}

Manager::~Manager() { Stop(); }

Error Manager::Ensure() {
  // 30 days is 2,592,000 s: with 29 days left, Ensure runs Obtain, and with 31 days left it
  // returns at once.
  constexpr int64_t kRenewBefore = 30 * 86400;
  if (impl_->Left() > kRenewBefore) return {};
  return impl_->Obtain();
}

void Manager::Start() {
  // On failure the waits grow 1, 2, 4 … minutes up to 60; after a success the certificate is
  // checked again every 12 hours. Each wait returns early when Stop cancels the token.
  impl_->tasks.Go([i = impl_.get(), this] {
    auto wait = 1min;
    while (!i->stop.Token().Cancelled()) {
      Error e = Ensure();
      if (e) {
        i->log.Warn("sertifika alınamadı", {{"err", e}});
        if (i->stop.Token().WaitFor(wait)) return;
        wait = std::min(wait * 2, std::chrono::minutes(60));
        continue;
      }
      wait = 1min;
      if (i->stop.Token().WaitFor(12h)) return;
    }
  });
}

void Manager::Stop() {
  // Stop cancels the renewal task and waits for it to finish; the destructor calls it too.
  if (!impl_) return;
  impl_->stop.Cancel();
  impl_->tasks.Wait();
}

std::shared_ptr<ssl::context> Manager::TLSContext() { return impl_->server_tls; }

// A token is answered only while its authorization is being validated; at any other time the
// result is empty.
std::optional<std::string> Manager::HTTPChallenge(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->http_tokens.find(token);
  if (it == impl_->http_tokens.end()) return std::nullopt;
  return it->second;
}

// Returns only the chain, starting at the first certificate, never the private key.
std::string Manager::CertificatePEM() const {
  std::lock_guard lk(impl_->mu);
  return impl_->chain_pem;
}

}  // namespace kivora::relay::acme
