/*
 * Computes SHA-256 through an OpenSSL EVP context held in a private Ctx, whose ok flag records
 * whether the context is still usable. New allocates and initialises the context. Update feeds
 * bytes into it. FinalHex yields the digest in hex once, after which the state is spent. Sha256Hex
 * runs these three steps on one buffer.
 */
#include "filexfer/digest.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace kivora::filexfer {

namespace {
const Error kErrDigest = Error::New("filexfer: özet hesaplanamadı");
}

struct Sha256::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Any failure clears ok for good, so later Update calls do nothing and FinalHex reports
  // kErrDigest.
  bool ok = ctx != nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Result<Sha256> Sha256::New() {
  auto c = std::make_unique<Ctx>();
  if (!c->ok || EVP_DigestInit_ex(c->ctx, EVP_sha256(), nullptr) != 1) return kErrDigest;
  return Sha256(std::move(c));
}

Sha256::Sha256(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(ByteView b) {
  if (c_->ok && EVP_DigestUpdate(c_->ctx, b.data(), b.size()) != 1) c_->ok = false;
}

Result<std::string> Sha256::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!c_->ok || EVP_DigestFinal_ex(c_->ctx, digest, &n) != 1 || n != 32) return kErrDigest;
  // A second FinalHex therefore returns kErrDigest instead of finalising the same context again.
  c_->ok = false;
  return HexEncode(ByteView(digest, n));
}

Result<std::string> Sha256Hex(ByteView data) {
  auto h = Sha256::New();
  if (!h) return h.error();
  h->Update(data);
  return h->FinalHex();
}

}  // namespace kivora::filexfer
