/*
 * Runs a UDP TURN relay whose handlers all run on one io_context thread. The listening socket
 * feeds OnClientDatagram, which either forwards ChannelData through an allocation's relay socket
 * or parses STUN and dispatches through OnMessage's checks to the Allocate, Refresh,
 * CreatePermission, ChannelBind and Send handlers. Each allocation owns a relay socket whose
 * RelayLoop returns peer traffic to the client, gated by its permissions. Passwords are HMACs of
 * expiring usernames under a secret kept on disk, and nonces carry their own time and MAC, so no
 * per-client nonce state exists. A one-second Sweep prunes expired state, and Close posts teardown
 * to the io thread and waits.
 */
#include "relay/turn/turn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/fileio.h"
#include "base/random.h"
#include "base/task.h"
#include "relay/turn/stun.h"

namespace kivora::relay::turn {

namespace net = boost::asio;
using udp = net::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Lifetime clamps requested allocation lifetimes between the default and the maximum.
constexpr auto kDefaultLifetime = std::chrono::seconds(600);
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
constexpr auto kPermissionLifetime = std::chrono::seconds(300);
constexpr auto kChannelLifetime = std::chrono::seconds(600);
// Compared against the clock passed to New, counted in Unix seconds, not steady_clock.
constexpr int64_t kNonceLifetime = 600;  // seconds before a nonce is stale
// A single buffer of this size is shared by the client and relay reads; each datagram is handled
// before the next read overwrites it.
constexpr size_t kMaxDatagram = 65536;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For IPv4 only the first four ip bytes are filled and the rest stay zero, so such addresses
// compare equal to each other in Address's comparisons.
Address FromEndpoint(const udp::endpoint& ep) {
  Address a;
  a.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

udp::endpoint ToEndpoint(const Address& a) {
  if (!a.v6) {
    net::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return {net::ip::address_v4(b), a.port};
  }
  net::ip::address_v6::bytes_type b;
  std::copy(a.ip.begin(), a.ip.end(), b.begin());
  return {net::ip::address_v6(b), a.port};
}

// Only quotes and backslashes are escaped; used to show bad input inside error messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Types below 0x8000 are comprehension-required; unknown ones above that are silently ignored.
bool IsComprehensionRequired(uint16_t t) { return t < 0x8000; }

// The attributes this server understands in requests, per method.
bool Known(Method m, uint16_t t) {
  // These common attributes are accepted for every method that reaches the unknown-attribute
  // check.
  switch (t) {
    case attr::kUsername:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kMessageIntegrity:
    case attr::kFingerprint:
    case attr::kSoftware:
      return true;
    default:
      break;
  }
  switch (m) {
    case Method::kAllocate:
      return t == attr::kRequestedTransport || t == attr::kLifetime || t == attr::kDontFragment ||
             t == attr::kRequestedAddressFamily || t == attr::kEvenPort || t == attr::kReservationToken;
    case Method::kRefresh:
      return t == attr::kLifetime || t == attr::kRequestedAddressFamily;
    case Method::kCreatePermission:
      return t == attr::kXorPeerAddress;
    case Method::kChannelBind:
      return t == attr::kChannelNumber || t == attr::kXorPeerAddress;
    default:
      return false;
  }
}

}  // namespace

// Splitting at the last colon lets "[::1]:3478" give host "::1" and ":3478" give an empty host.
// The port must be one to five digits with a value of at most 65535, and "0" is accepted.
Result<HostPort> SplitHostPort(std::string_view addr) {
  static const Error bad = Error::New("relay: geçersiz adres");
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::Wrap(bad, "relay: geçersiz adres " + Quote(addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5) return Error::Wrap(bad, "relay: geçersiz adres " + Quote(addr));
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::Wrap(bad, "relay: geçersiz adres " + Quote(addr));
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return Error::Wrap(bad, "relay: geçersiz adres " + Quote(addr));
  return HostPort{std::string(host), static_cast<uint16_t>(p)};
}

// An existing secret is reused only if at least 32 characters remain after trimming. A missing or
// shorter file is replaced by 32 fresh random bytes in hex, written with mode 0600. Read errors
// other than a missing file are returned unchanged.
Result<std::string> LoadSecret(const std::filesystem::path& dir) {
  auto path = dir / "turn.secret";
  auto got = ReadFileChecked(path, 1 << 16);
  if (got) {
    std::string_view t = TrimSpace(*got);
    if (t.size() >= 32) return std::string(t);
  } else if (!got.error().Is(kErrFileNotFound)) {
    return got.error();
  }
  Bytes raw(32);
  if (Error e = RandomFill(raw)) return e;
  std::string secret = HexEncode(raw);
  if (Error e = WriteFileAtomic(path, secret, 0600)) return e;
  return secret;
}

// The same function derives the password handed out by MakeCredential and the one checked on
// requests, so no password is stored.
std::string RestPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  return Base64Encode(ByteView(mac, len));
}

// One per client source address; it owns the relay socket that peers see as the relayed address.
struct Allocation {
  Address client;
  std::string username;
  Bytes key;
  udp::socket relay;
  Address relayed;
  Clock::time_point expires;
  // Keyed by IP alone, so a permission covers every port of that peer.
  std::map<std::array<uint8_t, 16>, Clock::time_point> perms;  // by peer IP
  struct Channel {
    Address peer;
    Clock::time_point expires;
  };
  std::map<uint16_t, Channel> channels;
  std::array<uint8_t, 12> alloc_txid{};
  Bytes alloc_response;  // resent for a retransmitted Allocate
  explicit Allocation(net::io_context& io) : relay(io) {}

  // Returns false for any IPv6 peer, and otherwise needs an unexpired permission for the peer's
  // IP.
  bool Permitted(const Address& peer, Clock::time_point now) const {
    auto it = perms.find(peer.ip);
    return it != perms.end() && it->second > now && !peer.v6;
  }
};

// Async handlers hold shared_from_this, so Impl outlives pending waits even after TURN releases
// it.
struct TURN::Impl : std::enable_shared_from_this<TURN::Impl> {
  Logger log;
  std::string secret, realm;
  UnixClock clock;
  // Only the IP is set here; each allocation copies it and fills in its relay socket's port.
  Address public_addr;  // IP only
  std::vector<std::string> urls;
  uint16_t port = 0;
  std::string local;  // the bound address
  // Random for each process, so nonces issued before a restart fail CheckNonce as bad and draw a
  // 401 with a fresh nonce.
  Bytes nonce_key = Bytes(32);
  // Mirrors allocs.size() for readers on other threads; only the io thread touches allocs.
  std::atomic<int64_t> count{0};

  net::io_context io;
  udp::socket sock{io};
  net::steady_timer sweeper{io};
  std::map<Address, std::shared_ptr<Allocation>, bool (*)(const Address&, const Address&)> allocs{
      [](const Address& a, const Address& b) {
        return std::tie(a.v6, a.ip, a.port) < std::tie(b.v6, b.ip, b.port);
      }};
  std::array<uint8_t, kMaxDatagram> buf{};
  TaskGroup tasks;
  std::once_flag closed;

  // --- nonces: the issue time and a MAC over it, so no table is needed.
  std::string MakeNonce(int64_t now) const {
    Bytes t(8);
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (56 - 8 * i));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), nonce_key.data(), static_cast<int>(nonce_key.size()), t.data(), t.size(), mac, &len);
    return HexEncode(t) + HexEncode(ByteView(mac, 12));
  }
  enum class NonceState { kBad, kStale, kOk };
  // Rebuilds the nonce from its embedded time and compares all 40 characters in constant time; a
  // forged time fails the MAC. A valid nonce is stale when more than 5 seconds ahead or over 600
  // seconds old: issued at 1000 and checked at 1601 gives kStale.
  NonceState CheckNonce(std::string_view n, int64_t now) const {
    if (n.size() != 40) return NonceState::kBad;
    auto t = HexDecode(n.substr(0, 16));
    if (!t) return NonceState::kBad;
    int64_t issued = 0;
    for (uint8_t b : *t) issued = static_cast<int64_t>((static_cast<uint64_t>(issued) << 8) | b);
    std::string want = MakeNonce(issued);
    if (CRYPTO_memcmp(want.data(), n.data(), 40) != 0) return NonceState::kBad;
    if (issued > now + 5 || now - issued > kNonceLifetime) return NonceState::kStale;
    return NonceState::kOk;
  }

  // --- sending
  void SendTo(ByteView b, const Address& to) {
    boost::system::error_code ec;
    sock.send_to(net::buffer(b.data(), b.size()), ToEndpoint(to), 0, ec);
  }
  // Answers to requests that did not authenticate may not be larger than the
  // request, so a spoofed source cannot be flooded through us; the 401
  // challenge and the Binding answer are the exceptions a client needs.
  void Reply(const Bytes& resp, const Address& to, size_t req_size, bool may_grow) {
    if (!may_grow && resp.size() > req_size) return;
    SendTo(resp, to);
  }

  // With with_nonce the realm and a fresh nonce are added, as 401 and 438 need. With a key the
  // answer is signed. FINGERPRINT is added only if the request had one. An unsigned answer other
  // than 401, such as 438, is dropped when it is larger than the request.
  void ErrorReply(const Message& req, const Address& from, int code, std::string_view reason, const Bytes* key,
                  bool with_nonce) {
    Builder b(req.method, Class::kError, req.txid);
    b.AddError(code, reason);
    if (with_nonce) {
      b.AddText(attr::kRealm, realm);
      b.AddText(attr::kNonce, MakeNonce(clock()));
    }
    if (key != nullptr) b.Integrity(*key);
    if (req.has_fingerprint) b.Fingerprint();
    Reply(b.bytes(), from, req.raw.size(), key != nullptr || code == 401);
  }

  // Always signed; the 420 Unknown Attribute error also goes through here so that it carries
  // MESSAGE-INTEGRITY.
  void Success(const Message& req, const Address& from, Builder& b, const Bytes& key) {
    b.Integrity(key);
    if (req.has_fingerprint) b.Fingerprint();
    SendTo(b.bytes(), from);
  }

  // --- receiving
  void ReadLoop() {
    // Each wakeup drains at most 64 datagrams from the non-blocking socket, then rearms. A wait
    // error, such as the socket being closed, ends the loop.
    sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      for (int i = 0; i < 64; ++i) {
        udp::endpoint from;
        boost::system::error_code rec;
        size_t n = self->sock.receive_from(net::buffer(self->buf), from, 0, rec);
        if (rec == net::error::would_block || rec == net::error::try_again) break;
        if (rec) continue;  // e.g. an ICMP error reported on the socket
        self->OnClientDatagram(ByteView(self->buf.data(), n), FromEndpoint(from));
      }
      self->ReadLoop();
    });
  }

  void RelayLoop(const std::shared_ptr<Allocation>& a) {
    a->relay.async_wait(udp::socket::wait_read,
                        [self = shared_from_this(), w = std::weak_ptr<Allocation>(a)](const boost::system::error_code& ec) {
                          auto a = w.lock();
                          if (ec || !a) return;
                          for (int i = 0; i < 64; ++i) {
                            udp::endpoint from;
                            boost::system::error_code rec;
                            size_t n = a->relay.receive_from(net::buffer(self->buf), from, 0, rec);
                            if (rec == net::error::would_block || rec == net::error::try_again) break;
                            if (rec) continue;
                            self->OnPeerDatagram(*a, ByteView(self->buf.data(), n), FromEndpoint(from));
                          }
                          if (a->relay.is_open()) self->RelayLoop(a);
                        });
  }

  // The peer's IP must be permitted first. A live channel bound to the exact address and port gets
  // ChannelData, and any other permitted sender is wrapped in a Data indication with a random
  // transaction id.
  void OnPeerDatagram(Allocation& a, ByteView data, const Address& peer) {
    auto now = Clock::now();
    if (!a.Permitted(peer, now)) return;
    for (const auto& [num, ch] : a.channels) {
      if (ch.peer == peer && ch.expires > now) {
        SendTo(BuildChannelData(num, data), a.client);
        return;
      }
    }
    std::array<uint8_t, 12> txid{};
    (void)RandomFill(txid);
    Builder b(Method::kData, Class::kIndication, txid);
    b.AddXorAddress(attr::kXorPeerAddress, peer).Add(attr::kData, data);
    SendTo(b.bytes(), a.client);
  }

  void OnClientDatagram(ByteView d, const Address& from) {
    // The first byte's top bits decide the framing. ChannelData from a source without an
    // allocation, or on an expired or unpermitted channel, is dropped without any answer.
    if (LooksLikeChannelData(d)) {
      auto cd = ParseChannelData(d);
      if (!cd) return;
      auto it = allocs.find(from);
      if (it == allocs.end()) return;
      Allocation& a = *it->second;
      auto now = Clock::now();
      auto ch = a.channels.find(cd->channel);
      if (ch == a.channels.end() || ch->second.expires <= now || !a.Permitted(ch->second.peer, now)) return;
      boost::system::error_code ec;
      a.relay.send_to(net::buffer(cd->data.data(), cd->data.size()), ToEndpoint(ch->second.peer), 0, ec);
      return;
    }
    auto m = Parse(d);
    if (!m) return;
    OnMessage(*m, from);
  }

  void OnMessage(const Message& m, const Address& from) {
    // Indications other than Send and all responses are ignored; Binding is answered without
    // authentication.
    if (m.cls == Class::kIndication) {
      if (m.method == Method::kSend) OnSend(m, from);
      return;
    }
    if (m.cls != Class::kRequest) return;
    if (m.method == Method::kBinding) {
      Builder b(Method::kBinding, Class::kSuccess, m.txid);
      b.AddXorAddress(attr::kXorMappedAddress, from);
      if (m.has_fingerprint) b.Fingerprint();
      Reply(b.bytes(), from, m.raw.size(), true);
      return;
    }
    if (m.method != Method::kAllocate && m.method != Method::kRefresh && m.method != Method::kCreatePermission &&
        m.method != Method::kChannelBind) {
      ErrorReply(m, from, 400, "Bad Request", nullptr, false);
      return;
    }
    // Long-term credentials.
    if (m.integrity_at == 0) {
      ErrorReply(m, from, 401, "Unauthorized", nullptr, true);
      return;
    }
    auto user = m.Text(attr::kUsername);
    auto rlm = m.Text(attr::kRealm);
    auto nonce = m.Text(attr::kNonce);
    if (!user || !rlm || !nonce) {
      ErrorReply(m, from, 400, "Bad Request", nullptr, false);
      return;
    }
    int64_t now = clock();
    // The nonce is checked before the MAC, so a stale nonce draws 438 even when the integrity
    // would also fail.
    switch (CheckNonce(*nonce, now)) {
      case NonceState::kBad:
        ErrorReply(m, from, 401, "Unauthorized", nullptr, true);
        return;
      case NonceState::kStale:
        ErrorReply(m, from, 438, "Stale Nonce", nullptr, true);
        return;
      case NonceState::kOk:
        break;
    }
    // The request's realm must match exactly, and the username's embedded expiry must still lie
    // ahead.
    if (*rlm != realm || !UsernameValid(*user, now)) {
      ErrorReply(m, from, 401, "Unauthorized", nullptr, true);
      return;
    }
    // The key is rebuilt from the request's username and the server's realm.
    Bytes key = LongTermKey(*user, realm, RestPassword(secret, *user));
    if (!m.CheckIntegrity(key)) {
      ErrorReply(m, from, 401, "Unauthorized", nullptr, true);
      return;
    }
    std::vector<uint16_t> unknown;
    // Parse has already dropped attributes after MESSAGE-INTEGRITY, so only covered ones can be
    // reported as unknown.
    for (const auto& a : m.attrs) {
      if (IsComprehensionRequired(a.type) && !Known(m.method, a.type)) unknown.push_back(a.type);
    }
    if (!unknown.empty()) {
      Builder b(m.method, Class::kError, m.txid);
      b.AddError(420, "Unknown Attribute").AddUnknown(unknown);
      Success(m, from, b, key);
      return;
    }
    // Allocations are found by the request's source address; Allocate is passed any existing one
    // so it can detect retransmissions.
    auto it = allocs.find(from);
    if (m.method == Method::kAllocate) {
      OnAllocate(m, from, *user, key, it == allocs.end() ? nullptr : it->second);
      return;
    }
    if (it == allocs.end()) {
      ErrorReply(m, from, 437, "Allocation Mismatch", &key, false);
      return;
    }
    Allocation& a = *it->second;
    // A different valid user sending from the same source gets 441 and cannot touch another user's
    // allocation.
    if (a.username != *user) {
      ErrorReply(m, from, 441, "Wrong Credentials", &key, false);
      return;
    }
    switch (m.method) {
      case Method::kRefresh:
        OnRefresh(m, from, it);
        break;
      case Method::kCreatePermission:
        OnCreatePermission(m, from, a);
        break;
      case Method::kChannelBind:
        OnChannelBind(m, from, a);
        break;
      default:
        break;
    }
  }

  // Accepts "expiry:name" with an expiry of 1 to 18 digits, which stays within int64. For example,
  // "5000:bob" is valid while now is below 5000, and ":bob" or "abc:bob" is rejected.
  static bool UsernameValid(std::string_view user, int64_t now) {
    size_t colon = user.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 18) return false;
    int64_t exp = 0;
    for (char c : user.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      exp = exp * 10 + (c - '0');
    }
    return exp > now;
  }

  // Clamps the request between 600 and 3600 seconds: 60 gives 600, 1800 stays 1800 and 7200 gives
  // 3600. Zero also gives 600, so OnRefresh handles deletion before calling this.
  std::chrono::seconds Lifetime(const Message& m) {
    auto req = m.U32(attr::kLifetime);
    if (!req) return kDefaultLifetime;
    auto want = std::chrono::seconds(*req);
    auto l = std::min(want, std::chrono::seconds(kMaxLifetime));
    return l > kDefaultLifetime ? l : kDefaultLifetime;
  }

  void OnAllocate(const Message& m, const Address& from, std::string_view user, const Bytes& key,
                  const std::shared_ptr<Allocation>& existing) {
    // The same transaction id from the same user is a retransmission and gets the stored response
    // byte for byte; anything else on a taken source gets 437.
    if (existing) {
      if (existing->alloc_txid == m.txid && existing->username == user) {
        SendTo(existing->alloc_response, from);  // a retransmission
      } else {
        ErrorReply(m, from, 437, "Allocation Mismatch", &key, false);
      }
      return;
    }
    auto transport = m.Find(attr::kRequestedTransport);
    if (transport == nullptr || transport->value.size() != 4) {
      ErrorReply(m, from, 400, "Bad Request", &key, false);
      return;
    }
    // The first value byte is the IP protocol number, and only UDP (17) is relayed.
    if (transport->value[0] != 17) {
      ErrorReply(m, from, 442, "Unsupported Transport Protocol", &key, false);
      return;
    }
    if (auto fam = m.Find(attr::kRequestedAddressFamily)) {
      if (fam->value.size() != 4) {
        ErrorReply(m, from, 400, "Bad Request", &key, false);
        return;
      }
      if (fam->value[0] != 0x01) {
        ErrorReply(m, from, 440, "Address Family not Supported", &key, false);
        return;
      }
    }
    // Reservations of the next port are not kept, so neither a request for one
    // nor a token from one can be honoured.
    const Attribute* even = m.Find(attr::kEvenPort);
    if (even != nullptr && (even->value.size() != 1)) {
      ErrorReply(m, from, 400, "Bad Request", &key, false);
      return;
    }
    if ((even != nullptr && (even->value[0] & 0x80) != 0) || m.Find(attr::kReservationToken) != nullptr) {
      ErrorReply(m, from, 508, "Insufficient Capacity", &key, false);
      return;
    }
    auto a = std::make_shared<Allocation>(io);
    // Primed with an error so the loop body runs at least once. Without EVEN-PORT there is one try
    // on port 0, letting the OS choose. With it there are up to 64 random even ports in
    // 49152..65535: random bytes 0x1235 give 4661, rounded down to 4660, so port 53812.
    boost::system::error_code ec = net::error::address_in_use;
    for (int tries = 0; ec && tries < (even != nullptr ? 64 : 1); ++tries) {
      if (a->relay.is_open()) a->relay.close(ec);
      a->relay.open(udp::v4(), ec);
      uint16_t port = 0;
      if (even != nullptr) {
        uint8_t r[2];
        (void)RandomFill(r);
        port = static_cast<uint16_t>(49152 + ((((r[0] << 8) | r[1]) % 16384) & ~1));
      }
      if (!ec) a->relay.bind(udp::endpoint(udp::v4(), port), ec);
    }
    if (!ec) a->relay.non_blocking(true, ec);
    if (ec) {
      log.Warn("TURN aktarma soketi açılamadı", {{"err", ec.message()}});
      ErrorReply(m, from, 508, "Insufficient Capacity", &key, false);
      return;
    }
    a->client = from;
    a->username = std::string(user);
    a->key = key;
    a->relayed = public_addr;
    // The relayed port is read back from the bound socket, since port 0 or a random one may have
    // been used.
    a->relayed.port = a->relay.local_endpoint(ec).port();
    auto life = Lifetime(m);
    a->expires = Clock::now() + life;
    a->alloc_txid = m.txid;
    Builder b(Method::kAllocate, Class::kSuccess, m.txid);
    b.AddXorAddress(attr::kXorRelayedAddress, a->relayed)
        .AddU32(attr::kLifetime, static_cast<uint32_t>(life.count()))
        .AddXorAddress(attr::kXorMappedAddress, from);
    b.Integrity(key);
    if (m.has_fingerprint) b.Fingerprint();
    // Stored before the allocation is registered, so a retransmitted Allocate gets exactly the
    // same signed bytes.
    a->alloc_response = b.bytes();
    allocs.emplace(from, a);
    count.store(static_cast<int64_t>(allocs.size()));
    RelayLoop(a);
    SendTo(a->alloc_response, from);
  }

  // Closing the relay socket cancels its pending wait, which ends RelayLoop; the count is updated
  // for other threads.
  void Remove(decltype(allocs)::iterator it) {
    boost::system::error_code ec;
    it->second->relay.close(ec);
    allocs.erase(it);
    count.store(static_cast<int64_t>(allocs.size()));
  }

  void OnRefresh(const Message& m, const Address& from, decltype(allocs)::iterator it) {
    // Copied because Remove below destroys the allocation that holds the key, and the reply is
    // still signed with it.
    Bytes key = it->second->key;
    if (auto fam = m.Find(attr::kRequestedAddressFamily)) {
      if (fam->value.size() != 4 || fam->value[0] != 0x01) {
        ErrorReply(m, from, 443, "Peer Address Family Mismatch", &key, false);
        return;
      }
    }
    auto req = m.U32(attr::kLifetime);
    std::chrono::seconds life{0};
    // A requested lifetime of zero deletes the allocation and is answered with lifetime 0; any
    // other value is clamped by Lifetime.
    if (req && *req == 0) {
      Remove(it);
    } else {
      life = Lifetime(m);
      it->second->expires = Clock::now() + life;
    }
    Builder b(Method::kRefresh, Class::kSuccess, m.txid);
    b.AddU32(attr::kLifetime, static_cast<uint32_t>(life.count()));
    Success(m, from, b, key);
  }

  void OnCreatePermission(const Message& m, const Address& from, Allocation& a) {
    // Every peer is checked before any permission is installed, so an IPv6 peer anywhere in the
    // list fails the whole request. Permissions are set by IP for 300 seconds, and a repeat simply
    // extends them.
    auto peers = m.XorAddresses(attr::kXorPeerAddress);
    if (!peers || peers->empty()) {
      ErrorReply(m, from, 400, "Bad Request", &a.key, false);
      return;
    }
    for (const auto& p : *peers) {
      if (p.v6) {
        ErrorReply(m, from, 443, "Peer Address Family Mismatch", &a.key, false);
        return;
      }
    }
    auto until = Clock::now() + kPermissionLifetime;
    for (const auto& p : *peers) a.perms[p.ip] = until;
    Builder b(Method::kCreatePermission, Class::kSuccess, m.txid);
    Success(m, from, b, a.key);
  }

  void OnChannelBind(const Message& m, const Address& from, Allocation& a) {
    auto num = m.Find(attr::kChannelNumber);
    auto peer = m.XorAddress(attr::kXorPeerAddress);
    if (num == nullptr || num->value.size() != 4 || !peer) {
      ErrorReply(m, from, 400, "Bad Request", &a.key, false);
      return;
    }
    // The channel number is in the first two of the four value bytes; the last two are not read.
    uint16_t ch = static_cast<uint16_t>((num->value[0] << 8) | num->value[1]);
    // RFC 8656 narrowed channels to 0x4000-0x4FFF, but RFC 5766 clients (WebRTC
    // stacks, coturn's) still pick numbers up to 0x7FFF.
    if (ch < 0x4000 || ch > 0x7FFF) {
      ErrorReply(m, from, 400, "Bad Request", &a.key, false);
      return;
    }
    if (peer->v6) {
      ErrorReply(m, from, 443, "Peer Address Family Mismatch", &a.key, false);
      return;
    }
    auto now = Clock::now();
    // Rebinding a number to the same peer only refreshes it. Binding it to another peer, or
    // binding a peer that another live channel already uses, gets 400.
    auto existing = a.channels.find(ch);
    if (existing != a.channels.end() && !(existing->second.peer == *peer)) {
      ErrorReply(m, from, 400, "Bad Request", &a.key, false);
      return;
    }
    for (const auto& [n, c] : a.channels) {
      if (n != ch && c.peer == *peer && c.expires > now) {
        ErrorReply(m, from, 400, "Bad Request", &a.key, false);
        return;
      }
    }
    a.channels[ch] = Allocation::Channel{*peer, now + kChannelLifetime};
    // A channel binding also installs or refreshes a permission for the peer's IP, since
    // forwarding needs both.
    a.perms[peer->ip] = now + kPermissionLifetime;
    Builder b(Method::kChannelBind, Class::kSuccess, m.txid);
    Success(m, from, b, a.key);
  }

  // Indications get no answer, so an unknown source, a missing peer or data attribute, or an
  // unpermitted peer simply drops the data.
  void OnSend(const Message& m, const Address& from) {
    auto it = allocs.find(from);
    if (it == allocs.end()) return;
    auto peer = m.XorAddress(attr::kXorPeerAddress);
    const Attribute* data = m.Find(attr::kData);
    if (!peer || data == nullptr) return;
    Allocation& a = *it->second;
    if (!a.Permitted(*peer, Clock::now())) return;
    boost::system::error_code ec;
    a.relay.send_to(net::buffer(data->value.data(), data->value.size()), ToEndpoint(*peer), 0, ec);
  }

  void Sweep() {
    sweeper.expires_after(std::chrono::seconds(1));
    sweeper.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto now = Clock::now();
      // The next iterator is taken before Remove erases the current entry. Surviving allocations
      // have their expired permissions and channels pruned every second.
      for (auto it = self->allocs.begin(); it != self->allocs.end();) {
        if (it->second->expires <= now) {
          auto next = std::next(it);
          self->Remove(it);
          it = next;
          continue;
        }
        auto& a = *it->second;
        std::erase_if(a.perms, [&](const auto& p) { return p.second <= now; });
        std::erase_if(a.channels, [&](const auto& c) { return c.second.expires <= now; });
        ++it;
      }
      self->Sweep();
    });
  }
};

// The steps run in order: load or create the secret, seed the nonce key, and resolve the public
// address, which defaults to loopback when empty. Then bind the IPv4 listener, whose port 0 lets
// the OS choose, and build the URLs. Both loops are armed before the io thread starts, so run has
// work waiting.
Result<std::unique_ptr<TURN>> TURN::New(std::string_view udpAddr, std::string_view publicIP, std::string realm,
                                        const std::filesystem::path& dataDir, Logger log, UnixClock clock) {
  auto secret = LoadSecret(dataDir);
  if (!secret) return secret.error();
  auto impl = std::make_shared<Impl>();
  impl->log = log;
  impl->clock = clock ? std::move(clock) : UnixClock(UnixNow);
  impl->secret = *secret;
  impl->realm = std::move(realm);
  if (Error e = RandomFill(impl->nonce_key)) return e;

  std::string pub(publicIP);
  if (pub.empty()) {
    pub = "127.0.0.1";
    log.Warn("public-ip verilmedi; TURN yalnızca bu makineden kullanılabilir (127.0.0.1)");
  }
  boost::system::error_code ec;
  auto pubAddr = net::ip::make_address(pub, ec);
  if (ec) return Error::New("relay: geçersiz public-ip " + Quote(publicIP));
  impl->public_addr = FromEndpoint(udp::endpoint(pubAddr, 0));

  auto hp = SplitHostPort(udpAddr);
  if (!hp) return hp.error();
  net::ip::address_v4 host = net::ip::address_v4::any();
  if (!hp->host.empty()) {
    auto a = net::ip::make_address(hp->host, ec);
    if (ec || !a.is_v4()) return Error::New("relay: TURN adresi IPv4 değil: " + Quote(udpAddr));
    host = a.to_v4();
  }
  impl->sock.open(udp::v4(), ec);
  if (!ec) impl->sock.bind(udp::endpoint(host, hp->port), ec);
  if (!ec) impl->sock.non_blocking(true, ec);
  if (ec) return Error::New("relay: TURN dinlenemiyor: " + ec.message());
  impl->port = impl->sock.local_endpoint(ec).port();
  impl->local = host.to_string() + ":" + std::to_string(impl->port);

  std::string shown = pubAddr.is_v6() ? "[" + pubAddr.to_string() + "]" : pubAddr.to_string();
  shown += ":" + std::to_string(impl->port);
  impl->urls = {"stun:" + shown, "turn:" + shown + "?transport=udp"};

  impl->ReadLoop();
  impl->Sweep();
  // The raw pointer is enough because Close waits for this task before impl_ can be released.
  impl->tasks.Go([i = impl.get()] { i->io.run(); });
  std::unique_ptr<TURN> t(new TURN());
  t->impl_ = std::move(impl);
  return t;
}

TURN::~TURN() { Close(); }

// Teardown is posted to the io thread, which owns allocs. Closing every socket and cancelling the
// sweeper makes each pending handler return without rearming, so io.run runs out of work and the
// wait below returns. call_once keeps the destructor and an explicit Close from doing this twice.
void TURN::Close() {
  if (!impl_) return;
  std::call_once(impl_->closed, [this] {
    auto* i = impl_.get();
    net::post(i->io, [i] {
      boost::system::error_code ec;
      i->sweeper.cancel();
      i->sock.close(ec);
      while (!i->allocs.empty()) i->Remove(i->allocs.begin());
    });
    i->tasks.Wait();
  });
}

Credential TURN::MakeCredential(std::string_view user, int64_t now_unix) const {
  Credential c;
  // The username takes the "expiry:name" form that UsernameValid parses at its first colon, so a
  // name that itself contains colons still works.
  c.username = std::to_string(now_unix + kCredentialTTL) + ":" + std::string(user);
  c.password = RestPassword(impl_->secret, c.username);
  c.ttl = kCredentialTTL;
  return c;
}

const std::vector<std::string>& TURN::URLs() const { return impl_->urls; }
const std::string& TURN::Realm() const { return impl_->realm; }
// Reads the atomic copy, not allocs, which only the io thread touches.
int64_t TURN::Allocations() const { return impl_->count.load(); }
uint16_t TURN::Port() const { return impl_->port; }
std::string TURN::LocalAddress() const { return impl_->local; }

}  // namespace kivora::relay::turn
