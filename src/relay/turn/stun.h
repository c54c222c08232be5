// STUN messages (RFC 8489) with the TURN methods and attributes (RFC 8656):
// parsing of untrusted datagrams, building of answers, and the two integrity
// checks, MESSAGE-INTEGRITY (HMAC-SHA1 under the long-term key) and FINGERPRINT.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::relay::turn {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
}  // namespace attr

// An IPv4 or IPv6 transport address in network byte order.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // the first four bytes for IPv4
  uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) = default;
  bool SameIP(const Address& o) const;
  std::string String() const;
};

struct Attribute {
  uint16_t type = 0;
  ByteView value;  // points into the parsed datagram
};

// A parsed message. Attribute values point into the datagram passed to Parse,
// which must outlive the message.
struct Message {
  Method method = Method::kBinding;
  Class cls = Class::kRequest;
  std::array<uint8_t, 12> txid{};
  std::vector<Attribute> attrs;
  ByteView raw;                 // the whole message
  size_t integrity_at = 0;      // offset of MESSAGE-INTEGRITY, 0 when absent
  bool has_fingerprint = false; // a FINGERPRINT that matched

  const Attribute* Find(uint16_t type) const;  // the first of that type
  std::optional<std::string_view> Text(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  // The XOR-encoded address in `type`; nothing when absent or malformed.
  std::optional<Address> XorAddress(uint16_t type) const;
  // Every XOR address of that type, in order; nothing when any is malformed.
  std::optional<std::vector<Address>> XorAddresses(uint16_t type) const;
  // Checks MESSAGE-INTEGRITY (HMAC-SHA1) under `key`; false when absent.
  bool CheckIntegrity(ByteView key) const;
};

// Whether the first bytes look like a STUN message (two zero bits, cookie).
bool LooksLikeStun(ByteView b);

// Parses a datagram: the header, the length (a multiple of four that matches
// the datagram), the magic cookie, every attribute within bounds, nothing but
// FINGERPRINT after MESSAGE-INTEGRITY, FINGERPRINT last and correct.
inline const Error kErrMalformed = Error::New("relay: bozuk STUN iletisi");
Result<Message> Parse(ByteView datagram);

// Builds a message attribute by attribute; Integrity and Fingerprint close it.
class Builder {
 public:
  Builder(Method m, Class c, const std::array<uint8_t, 12>& txid);
  Builder& Add(uint16_t type, ByteView value);
  Builder& AddText(uint16_t type, std::string_view value);
  Builder& AddU32(uint16_t type, uint32_t v);
  Builder& AddXorAddress(uint16_t type, const Address& a);
  Builder& AddError(int code, std::string_view reason);
  Builder& AddUnknown(const std::vector<uint16_t>& types);
  // MESSAGE-INTEGRITY over everything so far under `key`.
  Builder& Integrity(ByteView key);
  Builder& Fingerprint();
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  void SetLength(size_t body);
  Bytes out_;
};

// ChannelData framing: a channel number 0x4000..0x7FFF, a length and the data.
struct ChannelData {
  uint16_t channel = 0;
  ByteView data;
};
bool LooksLikeChannelData(ByteView b);
std::optional<ChannelData> ParseChannelData(ByteView datagram);
Bytes BuildChannelData(uint16_t channel, ByteView data);

// The long-term credential key: MD5(username ":" realm ":" password).
Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password);
// CRC-32 (ISO 3309) of `b` xor 0x5354554e.
uint32_t FingerprintOf(ByteView b);

}  // namespace kivora::relay::turn
