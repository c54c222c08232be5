// A fixed identity for tests: keys from fixed seeds, a fixed device name and
// issue time, so every signature over it is reproducible. The pinned values were
// computed with another Ed25519 implementation (make_fixture.py).
#pragma once

#include <sodium.h>

#include "identity/identity.h"

namespace kivora::testing {

inline constexpr char kFixtureID[] = "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV";
inline constexpr char kFixtureCertSig[] =
    "t5plO0gKJUZEa9OaW/OmKGls2UcXqgrz3RmB/1GmZpN/3Jzg5DLPqZMylPAjU0u53tutu+l0GeivRcQM54pRBA==";
inline constexpr char kFixtureName[] = "ders-pc";
inline constexpr int64_t kFixtureIssuedAt = 1700000000;

// Ed25519 key pair from a seed whose bytes are first, first+1, ...
inline void SeedKeys(uint8_t first, Bytes& pub, Bytes& priv) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(first + i);
  pub.assign(32, 0);
  priv.assign(64, 0);
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed);
}

inline identity::Person FixturePerson() {
  identity::Person p;
  SeedKeys(0, p.Pub, p.Priv);
  for (int i = 0; i < 32; ++i) p.BoxPriv[i] = static_cast<uint8_t>(0x80 + i);
  crypto_scalarmult_base(p.BoxPub.data(), p.BoxPriv.data());
  p.BoxSig = p.Sign(p.BoxPub);
  SeedKeys(32, p.Device.Pub, p.Device.Priv);
  auto& c = p.Device.Cert;
  c.DevicePub = p.Device.Pub;
  c.PersonPub = p.Pub;
  c.Name = kFixtureName;
  c.IssuedAt = kFixtureIssuedAt;
  c.Sig = p.Sign(identity::CertBytes(c.DevicePub, c.PersonPub, c.Name, c.IssuedAt));
  return p;
}

}  // namespace kivora::testing
