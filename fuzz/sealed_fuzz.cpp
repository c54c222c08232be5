// Sealed envelopes from public relays. The first byte picks the layer: as
// received text (decoding and decryption), or as plaintext behind a valid
// authentication tag so that inflation, JSON and signature checks are reached.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "net/invite/seal.h"

using namespace kivora;

namespace {

const identity::Person& Me() {
  static const identity::Person p = [] {
    auto r = identity::NewPerson("fuzz");
    if (!r.ok()) __builtin_trap();
    return *r;
  }();
  return p;
}

const invite::RoomKey& Key() {
  static const invite::RoomKey k = invite::DeriveRoomKeys("fuzzroom")->Envelope;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)invite::Open(Key(), Me(), s);
    return 0;
  }
  Bytes sealed(24 + (size - 1) + 16);
  randombytes_buf(sealed.data(), 24);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 24, nullptr, data + 1, size - 1, nullptr, 0, nullptr,
                                             sealed.data(), Key().data());
  auto env = invite::Open(Key(), Me(), Base64Encode(sealed));
  // Nothing opens without a signature by someone, addressed to us.
  if (env.ok() && (!env->Verify() || env->To != Me().ID())) __builtin_trap();
  return 0;
}
