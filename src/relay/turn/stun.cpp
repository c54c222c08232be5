/*
 * Turns raw datagram bytes into Message views and back. Parse checks the header and walks the
 * attribute list in four-byte steps. It records where MESSAGE-INTEGRITY sits, verifies FINGERPRINT
 * on the spot and keeps the other covered attributes for Message's accessors to decode. Builder
 * grows one byte buffer and rewrites the header length after every attribute, so Integrity and
 * then Fingerprint, called last, hash a header whose length already counts their own attribute.
 * XOR addresses are masked with the magic cookie followed by the transaction id, taken from the
 * Message when decoding and from the buffer's bytes 8..19 when encoding.
 */
#include "relay/turn/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

namespace kivora::relay::turn {
namespace {

// Big-endian reads; callers must guarantee two or four readable bytes at p.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Overwrites in place rather than appending; used to patch the header's length field at offset 2
// after the body changes.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The class bits are slotted between the method bits. For example, Allocate (0x003) as a success
// response puts class 2 at bit 8 and gives 0x0103; as an error response (class 3) it gives 0x0113.
uint16_t EncodeType(Method m, Class c) {
  auto mv = static_cast<uint16_t>(m);
  auto cv = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) | ((cv & 1) << 4) |
                               ((cv & 2) << 7));
}

// Joining a and b lets callers pass a patched header copy while the body still comes from the
// original bytes. The output is always 20 bytes; the length HMAC reports is not checked.
Bytes HmacSha1(ByteView key, ByteView a, ByteView b) {
  // The integrity covers a header copy with the adjusted length, then the body.
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  unsigned int len = 0;
  Bytes out(20);
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), joined.data(), joined.size(), out.data(), &len);
  return out;
}

}  // namespace

bool Address::SameIP(const Address& o) const { return v6 == o.v6 && ip == o.ip; }

std::string Address::String() const {
  std::string s;
  if (!v6) {
    s = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  } else {
    static const char* hex = "0123456789abcdef";
    s = "[";
    for (int i = 0; i < 16; i += 2) {
      if (i) s += ':';
      for (int j = i; j < i + 2; ++j) {
        s += hex[ip[j] >> 4];
        s += hex[ip[j] & 15];
      }
    }
    s += "]";
  }
  return s + ":" + std::to_string(port);
}

const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attrs) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string_view> Message::Text(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  return AsChars(a->value);
}

// Only a value of exactly four bytes is read; any other size yields nothing rather than a partial
// number.
std::optional<uint32_t> Message::U32(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

namespace {
// The first byte must be zero and the second names the family; the value length must then be
// exactly 8 or 20. The port is xored with the cookie's high half, 0x2112, so port 0x0D96 is
// carried as 0x2C84. IPv4 uses only the cookie as its mask, while IPv6 also uses the transaction
// id.
std::optional<Address> DecodeXor(ByteView v, const std::array<uint8_t, 12>& txid) {
  if (v.size() < 4 || v[0] != 0) return std::nullopt;
  Address a;
  a.port = static_cast<uint16_t>(Get16(v.data() + 2) ^ (kMagicCookie >> 16));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, txid.data(), 12);
  if (v[1] == 0x01 && v.size() == 8) {
    for (int i = 0; i < 4; ++i) a.ip[i] = v[4 + i] ^ mask[i];
  } else if (v[1] == 0x02 && v.size() == 20) {
    a.v6 = true;
    for (int i = 0; i < 16; ++i) a.ip[i] = v[4 + i] ^ mask[i];
  } else {
    return std::nullopt;
  }
  return a;
}
}  // namespace

std::optional<Address> Message::XorAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  return DecodeXor(a->value, txid);
}

// Returns an empty vector when no attribute of that type exists, but a single undecodable one
// fails the whole list.
std::optional<std::vector<Address>> Message::XorAddresses(uint16_t type) const {
  std::vector<Address> out;
  for (const auto& a : attrs) {
    if (a.type != type) continue;
    auto addr = DecodeXor(a.value, txid);
    if (!addr) return std::nullopt;
    out.push_back(*addr);
  }
  return out;
}

// The header copy's length is set to end just after the MESSAGE-INTEGRITY attribute, as if nothing
// followed it. With the attribute at offset 60 the length becomes 64, and the HMAC covers the
// header plus bytes 20..59. Parse has already made sure 24 bytes exist at integrity_at.
bool Message::CheckIntegrity(ByteView key) const {
  if (integrity_at == 0) return false;
  Bytes header(raw.begin(), raw.begin() + kHeaderSize);
  Put16(header, 2, static_cast<uint16_t>(integrity_at + 24 - kHeaderSize));
  Bytes mac = HmacSha1(key, header, raw.subspan(kHeaderSize, integrity_at - kHeaderSize));
  ByteView got = raw.subspan(integrity_at + 4, 20);
  return CRYPTO_memcmp(mac.data(), got.data(), 20) == 0;
}

// The two top bits being zero keeps STUN apart from ChannelData, whose first byte starts with bits
// 01.
bool LooksLikeStun(ByteView b) {
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && Get32(b.data() + 4) == kMagicCookie;
}

// The declared length must be a multiple of four and account for every byte after the header, so
// trailing bytes are rejected.
Result<Message> Parse(ByteView d) {
  if (!LooksLikeStun(d)) return kErrMalformed;
  size_t len = Get16(d.data() + 2);
  if (len % 4 != 0 || kHeaderSize + len != d.size()) return kErrMalformed;
  Message m;
  m.raw = d;
  uint16_t type = Get16(d.data());
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  m.method = static_cast<Method>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(m.txid.data(), d.data() + 8, 12);
  size_t at = kHeaderSize;
  while (at < d.size()) {
    // After this check d.size() - at is at least 4, so the unsigned subtraction below cannot wrap.
    // The value length l is rounded up to the padded size, so 5 becomes 8.
    if (d.size() - at < 4) return kErrMalformed;
    uint16_t t = Get16(d.data() + at);
    size_t l = Get16(d.data() + at + 2);
    size_t padded = (l + 3) & ~size_t{3};
    if (d.size() - at - 4 < padded) return kErrMalformed;
    if (m.has_fingerprint) return kErrMalformed;  // nothing may follow FINGERPRINT
    bool covered = m.integrity_at == 0;  // attributes after MESSAGE-INTEGRITY are ignored
    // Only the first MESSAGE-INTEGRITY is recorded; a later one is no longer covered and is
    // dropped with the other trailing attributes.
    if (t == attr::kMessageIntegrity && covered) {
      if (l != 20) return kErrMalformed;
      m.integrity_at = at;
    } else if (t == attr::kFingerprint) {
      if (l != 4) return kErrMalformed;
      // The CRC covers a header copy whose length ends after this 8-byte attribute, followed by
      // every body byte before it.
      Bytes header(d.begin(), d.begin() + kHeaderSize);
      Put16(header, 2, static_cast<uint16_t>(at + 8 - kHeaderSize));
      uLong crc = crc32(0L, header.data(), static_cast<uInt>(header.size()));
      crc = crc32(crc, d.data() + kHeaderSize, static_cast<uInt>(at - kHeaderSize));
      if ((static_cast<uint32_t>(crc) ^ 0x5354554eU) != Get32(d.data() + at + 4)) return kErrMalformed;
      m.has_fingerprint = true;
    } else if (covered) {
      // The stored value has the unpadded length l and still points into the caller's datagram.
      m.attrs.push_back(Attribute{t, d.subspan(at + 4, l)});
    }
    at += 4 + padded;
  }
  return m;
}

// The length starts at zero and the header is always 20 bytes, so offset 8 onward holds the
// transaction id that AddXorAddress reads back.
Builder::Builder(Method m, Class c, const std::array<uint8_t, 12>& txid) {
  out_.reserve(128);
  Append16(out_, EncodeType(m, c));
  Append16(out_, 0);
  Append32(out_, kMagicCookie);
  out_.insert(out_.end(), txid.begin(), txid.end());
}

void Builder::SetLength(size_t body) { Put16(out_, 2, static_cast<uint16_t>(body)); }

// Pads to four bytes and refreshes the header length after each attribute, so bytes() is always a
// complete message.
Builder& Builder::Add(uint16_t type, ByteView value) {
  Append16(out_, type);
  Append16(out_, static_cast<uint16_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  while (out_.size() % 4 != 0) out_.push_back(0);
  SetLength(out_.size() - kHeaderSize);
  return *this;
}

Builder& Builder::AddText(uint16_t type, std::string_view value) { return Add(type, AsBytes(value)); }

Builder& Builder::AddU32(uint16_t type, uint32_t v) {
  Bytes b;
  Append32(b, v);
  return Add(type, b);
}

// The mask comes from the buffer's own header bytes 8..19, the Builder's transaction id, matching
// what DecodeXor uses on the other side.
Builder& Builder::AddXorAddress(uint16_t type, const Address& a) {
  Bytes b{0, static_cast<uint8_t>(a.v6 ? 0x02 : 0x01)};
  Append16(b, static_cast<uint16_t>(a.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, out_.data() + 8, 12);
  for (int i = 0; i < (a.v6 ? 16 : 4); ++i) b.push_back(a.ip[i] ^ mask[i]);
  return Add(type, b);
}

// The code is split into its hundreds digit and the remainder, so 437 is stored as bytes 4 and 37,
// followed by the raw reason text.
Builder& Builder::AddError(int code, std::string_view reason) {
  Bytes b{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  return Add(attr::kErrorCode, b);
}

// Each type takes two bytes; an odd count is padded to four by Add.
Builder& Builder::AddUnknown(const std::vector<uint16_t>& types) {
  Bytes b;
  for (uint16_t t : types) Append16(b, t);
  return Add(attr::kUnknownAttributes, b);
}

// The length is set to include the 24-byte attribute before it exists, because the HMAC must see
// that final length. For example, a 60-byte buffer gets length 64, and Add then writes the same
// value again.
Builder& Builder::Integrity(ByteView key) {
  size_t at = out_.size();
  SetLength(at + 24 - kHeaderSize);
  Bytes mac = HmacSha1(key, ByteView(out_.data(), kHeaderSize), ByteView(out_.data() + kHeaderSize, at - kHeaderSize));
  return Add(attr::kMessageIntegrity, mac);
}

// As with Integrity, the length already counts the 8-byte FINGERPRINT before the CRC is taken over
// the whole buffer.
Builder& Builder::Fingerprint() {
  SetLength(out_.size() + 8 - kHeaderSize);
  uint32_t fp = FingerprintOf(out_);
  return AddU32(attr::kFingerprint, fp);
}

uint32_t FingerprintOf(ByteView b) {
  uLong crc = crc32(0L, b.data(), static_cast<uInt>(b.size()));
  return static_cast<uint32_t>(crc) ^ 0x5354554eU;
}

// Bits 01 on top give channel numbers 0x4000..0x7FFF.
bool LooksLikeChannelData(ByteView b) { return b.size() >= 4 && (b[0] & 0xC0) == 0x40; }

std::optional<ChannelData> ParseChannelData(ByteView d) {
  if (!LooksLikeChannelData(d)) return std::nullopt;
  uint16_t ch = Get16(d.data());
  // For example, len 5 accepts datagrams of 9 to 12 bytes, and the returned data always excludes
  // the padding.
  size_t len = Get16(d.data() + 2);
  // Over UDP the padding is optional, so anything from the exact length up to
  // the padded length is accepted.
  if (d.size() - 4 < len || d.size() - 4 > ((len + 3) & ~size_t{3})) return std::nullopt;
  return ChannelData{ch, d.subspan(4, len)};
}

// Always padded to a multiple of four.
Bytes BuildChannelData(uint16_t channel, ByteView data) {
  Bytes out;
  out.reserve(4 + data.size() + 3);
  Append16(out, channel);
  Append16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// The inputs are joined as given, with no normalisation, and the 16-byte MD5 digest is the HMAC
// key for MESSAGE-INTEGRITY.
Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string in;
  in.reserve(username.size() + realm.size() + password.size() + 2);
  in.append(username).append(":").append(realm).append(":").append(password);
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

}  // namespace kivora::relay::turn
