// The long-term identity of an installation: a person key (Ed25519) that
// certifies a device key, and the person ID that names the person everywhere.
// The person key signs only the device certificate and the box key; everything
// else is signed by the device, which carries its certificate so that any
// receiver can check the sender without a directory or server.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace kivora::identity {

inline const Error kErrIdentityFile = Error::New("identity: kimlik dosyası bozuk");

// The person key vouches for one device key.
struct DeviceCert {
  Bytes DevicePub;       // "device_pub", 32 bytes
  Bytes PersonPub;       // "person_pub", 32 bytes
  std::string Name;      // "name": the computer's host name
  int64_t IssuedAt = 0;  // "issued_at": Unix seconds, never compared with the clock
  Bytes Sig;             // "sig": person signature over CertBytes
};

struct Device {
  Bytes Pub;   // "pub", 32 bytes
  Bytes Priv;  // "priv", 64 bytes: seed followed by the public key
  DeviceCert Cert;
  // Ed25519 signature (64 bytes); empty when the key is malformed.
  Bytes Sign(ByteView msg) const;
};

// The identity record, kept in "identity.json" and nowhere else.
struct Person {
  Bytes Pub;                          // "pub", 32 bytes
  Bytes Priv;                         // "priv", 64 bytes
  std::array<uint8_t, 32> BoxPub{};   // "box_pub": X25519, unused so far
  std::array<uint8_t, 32> BoxPriv{};  // "box_priv"
  Bytes BoxSig;                       // "box_sig": person signature over BoxPub
  identity::Device Device;            // "device"

  std::string ID() const;  // Fingerprint(Pub)
  Bytes Sign(ByteView msg) const;
};

// The person ID of a public key: SHA-256, first 20 bytes, base32 without
// padding, a hyphen after every four characters (39 characters).
std::string Fingerprint(ByteView pub);
// Matches ^(?:[A-Z2-7]{4}-){7}[A-Z2-7]{4}$.
bool IsPersonID(std::string_view s);

// What a certificate signature covers: DevicePub | PersonPub | Name | IssuedAt
// (8 bytes big-endian), without separators.
Bytes CertBytes(ByteView devicePub, ByteView personPub, std::string_view name, int64_t issuedAt);
bool VerifyDeviceCert(ByteView devicePub, ByteView personPub, std::string_view name, int64_t issuedAt,
                      ByteView sig);
bool VerifyDeviceCert(const DeviceCert& c);

// An Ed25519 signature check; false unless the key is 32 and the signature 64 bytes.
bool VerifySignature(ByteView pub, ByteView msg, ByteView sig);

// Fails only when the random source fails.
Result<Person> NewPerson(std::string_view deviceName);
Result<Device> IssueDevice(const Person& p, std::string_view name);

// Reads the identity file, or creates a new identity and writes it (mode 0600,
// atomically) when the file does not exist. Any other failure, a corrupt file
// included, is returned: the file is never replaced behind the user's back.
Result<Person> LoadOrCreatePerson(const std::filesystem::path& path);

// JSON forms (classic writer; the file is the two-space indented form).
void WriteCert(JsonWriter& w, const DeviceCert& c);
std::string EncodeCert(const DeviceCert& c);
Result<DeviceCert> DecodeCert(const nlohmann::json& j);
Result<DeviceCert> ParseCert(std::string_view json);
std::string EncodePerson(const Person& p);
// Also checks that the keys belong together; a mismatch is kErrIdentityFile.
Result<Person> ParsePerson(std::string_view json);

}  // namespace kivora::identity
