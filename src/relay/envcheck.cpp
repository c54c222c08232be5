/*
 * Verifies an envelope against the sender's device certificate, checking that certificate fully
 * only when it differs from the last one accepted on this checker. It then requires the sender
 * fingerprint and device key to match, checks the key and signature lengths, and checks the
 * detached libsodium signature.
 */
#include "relay/envcheck.h"

#include <sodium.h>

namespace kivora::relay {
namespace {
bool SameCert(const identity::DeviceCert& a, const identity::DeviceCert& b) {
  return a.IssuedAt == b.IssuedAt && a.DevicePub == b.DevicePub && a.PersonPub == b.PersonPub && a.Name == b.Name &&
         a.Sig == b.Sig;
}
}  // namespace

bool EnvelopeChecker::Verify(const identity::Envelope& e) {
  // cert_ and person_ are replaced only after the new certificate verifies, so a rejected
  // certificate leaves the previous cache intact.
  if (!have_ || !SameCert(cert_, e.Cert)) {
    if (!identity::VerifyDeviceCert(e.Cert)) return false;
    cert_ = e.Cert;
    person_ = identity::Fingerprint(e.Cert.PersonPub);
    have_ = true;
  }
  if (person_ != e.From || e.Dev != e.Cert.DevicePub) return false;
  // Sizes are checked first because libsodium reads fixed-length key and signature buffers.
  if (e.Dev.size() != crypto_sign_PUBLICKEYBYTES || e.Sig.size() != crypto_sign_BYTES) return false;
  Bytes msg = e.Signable();
  return crypto_sign_verify_detached(e.Sig.data(), msg.data(), msg.size(), e.Dev.data()) == 0;
}

}  // namespace kivora::relay
