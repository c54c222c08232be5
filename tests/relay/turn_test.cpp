// The STUN codec and our TURN server, driven by raw UDP sockets and by coturn's
// turnutils_uclient, a real TURN client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "relay/turn/stun.h"
#include "relay/turn/turn.h"
#include "testutil.h"

namespace kivora::relay::turn {
namespace {

using ::testing::HasSubstr;

// Drops every log line and sets the level to errors only, so the servers built in these tests
// print nothing while they run.
Logger Quiet() {
  return Logger([](std::string_view) {}, LogLevel::kError);
}

// Fills the 12-byte transaction id with seed, seed+1, and so on, wrapping at 256. For example,
// Txid(1) gives bytes 1 through 12. Distinct seeds give distinct ids, which matters wherever the
// server treats a repeated id as a retransmission.
std::array<uint8_t, 12> Txid(uint8_t seed) {
  std::array<uint8_t, 12> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(seed + i);
  return t;
}

TEST(Stun, BuiltMessagesParseBackWithIntegrityAndFingerprint) {
  // The username follows the "expiry:name" form that MakeCredential produces. The same username,
  // realm and password must be used when checking, or CheckIntegrity fails, as the "other"
  // password shows below.
  Bytes key = LongTermKey("1700000000:alice", "kivora", "pw");
  Address peer;
  peer.ip = {192, 0, 2, 7};
  peer.port = 40000;
  Builder b(Method::kCreatePermission, Class::kRequest, Txid(1));
  // Integrity and Fingerprint come last because each covers the bytes added before it. Any
  // attribute appended after them would fall outside what they protect.
  b.AddText(attr::kUsername, "1700000000:alice").AddXorAddress(attr::kXorPeerAddress, peer).Integrity(key).Fingerprint();
  Bytes wire = b.Take();

  auto m = Parse(wire);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->method, Method::kCreatePermission);
  EXPECT_EQ(m->cls, Class::kRequest);
  EXPECT_EQ(m->txid, Txid(1));
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_EQ(m->Text(attr::kUsername), "1700000000:alice");
  EXPECT_EQ(m->XorAddress(attr::kXorPeerAddress), peer);
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey("1700000000:alice", "kivora", "other")));

  // A changed byte inside the covered part breaks the fingerprint first.
  Bytes bad = wire;
  // The first attribute's 4-byte header sits at kHeaderSize, so offset kHeaderSize + 6 lands on
  // the third byte of the USERNAME value.
  bad[kHeaderSize + 6] ^= 1;
  EXPECT_FALSE(Parse(bad).ok());
}

// Method and class bits share the 16-bit type field, so every pairing of the seven methods with
// the four classes is round-tripped to show that neither field bleeds into the other.
TEST(Stun, ClassAndMethodBitsSurviveEveryCombination) {
  for (Method m : {Method::kBinding, Method::kAllocate, Method::kRefresh, Method::kSend, Method::kData,
                   Method::kCreatePermission, Method::kChannelBind}) {
    for (Class c : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
      auto got = Parse(Builder(m, c, Txid(9)).Take());
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->method, m);
      EXPECT_EQ(got->cls, c);
    }
  }
}

TEST(Stun, MalformedDatagramsAreRefused) {
  // The reference message is 28 bytes: a 20-byte header plus one 8-byte attribute (a 4-byte header
  // and "abcd"). Its length field is therefore 8, and each case below edits one part of it.
  Bytes good = Builder(Method::kBinding, Class::kRequest, Txid(3)).AddText(attr::kSoftware, "abcd").Take();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // Here is how each edit breaks the 28-byte message. Resizing to 19 falls short of the 20-byte
  // header, and setting the top bit sets a bit that must be zero. A length of 9 is not a multiple
  // of four, while 12 claims more than the 8 bytes present. Four extra bytes trail past the stated
  // length, and an attribute length of 9 overruns its 4-byte value.
  std::vector<Case> cases = {
      {"short header", [](Bytes& b) { b.resize(19); }},
      {"top bits set", [](Bytes& b) { b[0] |= 0x80; }},
      {"wrong cookie", [](Bytes& b) { b[4] ^= 0xFF; }},
      {"length not a multiple of four", [](Bytes& b) { b[3] = 9; }},
      {"length beyond the datagram", [](Bytes& b) { b[3] = 12; }},
      {"trailing bytes", [](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); }},
      {"attribute longer than the message", [](Bytes& b) { b[kHeaderSize + 3] = 9; }},
      {"integrity of the wrong size",
       [](Bytes& b) {
         // Retyping the attribute as 0x0008 makes it an integrity attribute, but its value stays 4
         // bytes instead of the size integrity needs.
         b[kHeaderSize] = 0x00;
         b[kHeaderSize + 1] = 0x08;
       }},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.change(b);
    EXPECT_FALSE(Parse(b).ok()) << c.name;
  }
  // Confirms the unedited message parses, so each refusal above comes from its edit alone.
  EXPECT_TRUE(Parse(good).ok());
}

TEST(Stun, ChannelDataFraming) {
  Bytes payload = ToBytes("hello");
  // The frame is a 4-byte channel header plus 5 payload bytes, which is 9 bytes, padded up to 12.
  Bytes wire = BuildChannelData(0x4001, payload);
  EXPECT_EQ(wire.size(), 12u);  // padded to four bytes
  auto cd = ParseChannelData(wire);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(Bytes(cd->data.begin(), cd->data.end()), payload);
  wire.resize(9);  // without padding is fine over UDP
  EXPECT_TRUE(ParseChannelData(wire));
  // The header still says 5 payload bytes, but only 4 follow it.
  wire.resize(8);  // shorter than the length says
  EXPECT_FALSE(ParseChannelData(wire));
}

TEST(Turn, SplitHostPort) {
  struct Case {
    std::string in, host;
    int port;  // -1: refused
  };
  // An empty host is accepted. Brackets around an IPv6 host are stripped. A port must be all
  // digits, non-empty and at most 65535.
  for (const auto& c : std::vector<Case>{{":3478", "", 3478},
                                          {"127.0.0.1:0", "127.0.0.1", 0},
                                          {"[::1]:8443", "::1", 8443},
                                          {"example.org:65535", "example.org", 65535},
                                          {"noport", "", -1},
                                          {"h:65536", "", -1},
                                          {"h:", "", -1},
                                          {"h:8x", "", -1}}) {
    auto got = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(got.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// LoadSecret creates a secret of 64 hex characters with owner-only mode 0600 and returns the same
// one on every later call. A stored secret of 32 characters is kept with surrounding whitespace
// trimmed. One of 31 characters is replaced by a new 64-character secret.
TEST(Turn, SecretIsCreatedKeptOrReplaced) {
  kivora::testing::TempDir dir;
  auto path = dir.path() / "turn.secret";
  auto made = LoadSecret(dir.path());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->size(), 64u);
  EXPECT_TRUE(HexDecode(*made).ok());
  EXPECT_EQ(kivora::testing::ReadFile(path), *made);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*LoadSecret(dir.path()), *made);

  std::string kept(32, 'k');
  kivora::testing::WriteFile(path, "  " + kept + "\n");
  EXPECT_EQ(*LoadSecret(dir.path()), kept);

  kivora::testing::WriteFile(path, std::string(31, 's'));
  auto replaced = LoadSecret(dir.path());
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), 64u);
  EXPECT_NE(*replaced, std::string(31, 's'));
}

TEST(Turn, StartFailures) {
  kivora::testing::TempDir dir;
  auto bad = TURN::New("127.0.0.1:0", "not-an-ip", "kivora", dir.path(), Quiet());
  ASSERT_FALSE(bad.ok());
  // The exact error text is compared, so changing the message wording breaks this check.
  EXPECT_EQ(bad.error().Text(), "relay: geçersiz public-ip \"not-an-ip\"");
  EXPECT_FALSE(TURN::New("no-port", "", "kivora", dir.path(), Quiet()).ok());

  // A data directory that cannot hold the secret stops the start.
  kivora::testing::WriteFile(dir.path() / "file", "x");
  // A regular file stands where a directory is expected, so the secret file cannot be created
  // beneath it.
  EXPECT_FALSE(TURN::New("127.0.0.1:0", "", "kivora", dir.path() / "file", Quiet()).ok());
}

TEST(Turn, UrlsNameThePublicAddressAndBoundPort) {
  kivora::testing::TempDir dir;
  // Port 0 lets the kernel choose the port, which Port() then reports. The IPv6 public address
  // appears in brackets in both URLs.
  auto t = TURN::New("127.0.0.1:0", "2001:db8::1", "kivora", dir.path(), Quiet());
  ASSERT_TRUE(t.ok()) << t.error().Text();
  std::string port = std::to_string((*t)->Port());
  EXPECT_THAT((*t)->URLs(), ::testing::ElementsAre("stun:[2001:db8::1]:" + port,
                                                    "turn:[2001:db8::1]:" + port + "?transport=udp"));
  // The username is the expiry time and the name joined by a colon. The expiry is the given time
  // plus the TTL: 1000 + 43200 = 44200. The password is derived from the stored secret and that
  // username.
  auto c = (*t)->MakeCredential("ALICE", 1000);
  EXPECT_EQ(c.username, "44200:ALICE");
  EXPECT_EQ(c.ttl, 43200);
  EXPECT_EQ(c.password, RestPassword(*LoadSecret(dir.path()), "44200:ALICE"));
}

// A plain UDP client socket with a receive time limit.
class Udp {
 public:
  // The 300 ms receive limit makes Recv return nothing instead of blocking when the server stays
  // silent.
  explicit Udp(uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(server_port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Udp() { ::close(fd_); }
  void Send(ByteView b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // Returns nullopt on timeout or error. Datagrams larger than 2048 bytes are cut to fit the
  // buffer.
  std::optional<Bytes> Recv() {
    Bytes b(2048);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // The kernel assigns the local port on the first sendto, so this is only meaningful after Send.
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Reads the class from byte 2 and the number from byte 3 of the error attribute. For example,
// class 4 and number 1 give 401. A missing or too-short attribute yields 0, which matches no
// expected code.
int ErrorCode(const Message& m) {
  const Attribute* e = m.Find(attr::kErrorCode);
  if (e == nullptr || e->value.size() < 4) return 0;
  return e->value[2] * 100 + e->value[3];
}

class TurnServer : public ::testing::Test {
 protected:
  // Each test gets its own server on a kernel-chosen loopback port, with a fresh data directory
  // for its secret.
  void SetUp() override {
    auto t = TURN::New("127.0.0.1:0", "", "kivora", dir_.path(), Quiet());
    ASSERT_TRUE(t.ok()) << t.error().Text();
    turn_ = std::move(*t);
  }
  kivora::testing::TempDir dir_;
  std::unique_ptr<TURN> turn_;
};

TEST_F(TurnServer, BindingAnswersWithTheMappedAddress) {
  Udp c(turn_->Port());
  c.Send(Builder(Method::kBinding, Class::kRequest, Txid(5)).Take());
  auto got = c.Recv();
  ASSERT_TRUE(got);
  auto m = Parse(*got);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cls, Class::kSuccess);
  EXPECT_EQ(m->txid, Txid(5));
  auto mapped = m->XorAddress(attr::kXorMappedAddress);
  ASSERT_TRUE(mapped);
  // The reply must carry the client's own loopback port, which the server can only learn from the
  // datagram's source.
  EXPECT_EQ(mapped->String(), "127.0.0.1:" + std::to_string(c.LocalPort()));
}

TEST_F(TurnServer, AllocateRefreshAndRelease) {
  Udp c(turn_->Port());
  // The credential is issued at the current time, so it stays valid for the whole test.
  auto cred = turn_->MakeCredential("ALICE", std::time(nullptr));
  // Requested transport holds protocol number 17 (UDP) in its top byte. No credentials are
  // attached, so the server must answer with a 401 challenge carrying a realm and nonce.
  Bytes request = Builder(Method::kAllocate, Class::kRequest, Txid(1)).AddU32(attr::kRequestedTransport, 17u << 24).Take();
  c.Send(request);
  auto challenge = c.Recv();
  ASSERT_TRUE(challenge);
  auto ch = Parse(*challenge);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ErrorCode(*ch), 401);
  EXPECT_EQ(ch->Text(attr::kRealm), "kivora");
  auto nonce = ch->Text(attr::kNonce);
  ASSERT_TRUE(nonce);
  std::string nonce_text(*nonce);

  Bytes key = LongTermKey(cred.username, "kivora", cred.password);
  // A std::list never moves its elements on push_back, so views taken from earlier answers stay
  // valid as later ones are added.
  std::list<Bytes> answers;  // parsed messages point into these
  // Adds the method-specific attributes first, then username, realm and nonce, and finally
  // integrity and fingerprint, which cover everything before them. On timeout it stores an empty
  // buffer, so the following Parse fails rather than reading nothing.
  auto authed = [&](Method m, uint8_t seed, const std::function<void(Builder&)>& body, ByteView k) -> const Bytes& {
    Builder b(m, Class::kRequest, Txid(seed));
    body(b);
    b.AddText(attr::kUsername, cred.username).AddText(attr::kRealm, "kivora").AddText(attr::kNonce, nonce_text);
    b.Integrity(k).Fingerprint();
    c.Send(b.bytes());
    auto got = c.Recv();
    EXPECT_TRUE(got);
    answers.push_back(got ? *got : Bytes{});
    return answers.back();
  };
  auto transport = [](Builder& b) { b.AddU32(attr::kRequestedTransport, 17u << 24); };

  // The wrong key is refused with a fresh challenge.
  Bytes wrong = authed(Method::kAllocate, 2, transport, LongTermKey(cred.username, "kivora", "nope"));
  auto w = Parse(wrong);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(ErrorCode(*w), 401);
  EXPECT_EQ(turn_->Allocations(), 0);

  Bytes ok = authed(Method::kAllocate, 3, transport, key);
  auto a = Parse(ok);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->cls, Class::kSuccess);
  EXPECT_TRUE(a->CheckIntegrity(key));
  EXPECT_TRUE(a->has_fingerprint);
  auto relayed = a->XorAddress(attr::kXorRelayedAddress);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->String().rfind("127.0.0.1:", 0), 0u);
  // 600 s is the lifetime granted when the request names none.
  EXPECT_EQ(a->U32(attr::kLifetime), 600u);
  EXPECT_EQ(turn_->Allocations(), 1);

  // A retransmission gets the same answer; a new Allocate on the same 5-tuple is a mismatch.
  EXPECT_EQ(authed(Method::kAllocate, 3, transport, key), ok);
  auto again = Parse(authed(Method::kAllocate, 4, transport, key));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ErrorCode(*again), 437);

  // Channel numbers go in the top 16 bits. 0x3FFF lies just below 0x4000, the lowest number these
  // tests use, and is refused with 400.
  auto bad_channel = Parse(authed(
      Method::kChannelBind, 5, [](Builder& b) { b.AddU32(attr::kChannelNumber, 0x3FFFu << 16); }, key));
  ASSERT_TRUE(bad_channel.ok());
  EXPECT_EQ(ErrorCode(*bad_channel), 400);

  // 0x0031 is in the range below 0x8000 that a server must understand. The server does not know
  // it, so it answers 420 and lists the type in an unknown-attributes attribute.
  auto unknown = Parse(authed(Method::kRefresh, 6, [](Builder& b) { b.AddU32(0x0031, 1); }, key));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(ErrorCode(*unknown), 420);
  ASSERT_NE(unknown->Find(attr::kUnknownAttributes), nullptr);

  // Asking for 7200 s is granted only 3600 s.
  auto refreshed = Parse(authed(Method::kRefresh, 7, [](Builder& b) { b.AddU32(attr::kLifetime, 7200); }, key));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->U32(attr::kLifetime), 3600u);  // capped

  // Lifetime 0 deletes the allocation, which brings the count back to zero.
  auto released = Parse(authed(Method::kRefresh, 8, [](Builder& b) { b.AddU32(attr::kLifetime, 0); }, key));
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->cls, Class::kSuccess);
  EXPECT_EQ(turn_->Allocations(), 0);
}

TEST_F(TurnServer, ExpiredCredentialsAndForgedNoncesAreRefused) {
  Udp c(turn_->Port());
  // Issued TTL + 1 seconds ago, this credential's expiry lies one second in the past.
  auto cred = turn_->MakeCredential("ALICE", std::time(nullptr) - kCredentialTTL - 1);
  c.Send(Builder(Method::kAllocate, Class::kRequest, Txid(1)).Take());
  auto first = c.Recv();
  ASSERT_TRUE(first);
  auto ch = Parse(*first);
  ASSERT_TRUE(ch.ok());
  std::string nonce(*ch->Text(attr::kNonce));
  struct Case {
    const char* name;
    std::string nonce;
  };
  std::string forged = nonce;
  // Changing one character of a nonce the server really issued must make it fail the server's
  // check.
  forged[39] = forged[39] == 'a' ? 'b' : 'a';
  // The expired username arrives with a genuine nonce, and the forged nonce arrives with the same
  // username. Both end in a 401, so neither part can pass for the other.
  for (const auto& k : std::vector<Case>{{"expired username", nonce}, {"forged nonce", forged}}) {
    Builder b(Method::kAllocate, Class::kRequest, Txid(2));
    b.AddU32(attr::kRequestedTransport, 17u << 24)
        .AddText(attr::kUsername, cred.username)
        .AddText(attr::kRealm, "kivora")
        .AddText(attr::kNonce, k.nonce)
        .Integrity(LongTermKey(cred.username, "kivora", cred.password));
    c.Send(b.bytes());
    auto got = c.Recv();
    ASSERT_TRUE(got) << k.name;
    auto m = Parse(*got);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(ErrorCode(*m), 401) << k.name;
  }
  EXPECT_EQ(turn_->Allocations(), 0);
}

// Nonces are judged by the server's clock, moved here instead of waiting ten
// minutes: a nonce past its 600 s (or from the future) gets 438 Stale Nonce
// with a fresh nonce, and the client's retry with that nonce is served.
TEST(TurnNonce, StaleNonceIsAnsweredWithAFreshOneThatWorks) {
  kivora::testing::TempDir dir;
  std::atomic<int64_t> now{std::time(nullptr)};
  // The server reads the time only through this callback. Moving `now` therefore ages the nonce
  // without waiting.
  auto t = TURN::New("127.0.0.1:0", "", "kivora", dir.path(), Quiet(), [&] { return now.load(); });
  ASSERT_TRUE(t.ok()) << t.error().Text();
  TURN& turn = **t;
  struct Case {
    const char* name;
    int64_t age;  // seconds between the challenge and its use
    bool stale;
  };
  const Case cases[] = {
      {"just issued", 0, false},
      {"at the limit", 600, false},
      {"one second past", 601, true},
      {"from the future", -6, true},
  };
  int64_t allocations = 0;
  uint8_t seed = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new socket has a new source port, so each case's Allocate is not a mismatch against the
    // allocation of the case before it.
    Udp c(turn.Port());  // a 5-tuple, and so an allocation, of its own
    c.Send(Builder(Method::kAllocate, Class::kRequest, Txid(++seed)).AddU32(attr::kRequestedTransport, 17u << 24).Take());
    auto first = c.Recv();
    ASSERT_TRUE(first);
    auto ch = Parse(*first);
    ASSERT_TRUE(ch.ok());
    ASSERT_EQ(ErrorCode(*ch), 401);
    std::string nonce(*ch->Text(attr::kNonce));

    // Only the clock moves between challenge and use. The credential is then issued at the moved
    // time, so an expired username cannot cause the refusal and only nonce age decides the
    // outcome.
    now += k.age;
    auto cred = turn.MakeCredential("ALICE", now.load());
    Bytes key = LongTermKey(cred.username, "kivora", cred.password);
    // Each call takes a new transaction id, so the retry is handled as a new request and not
    // answered from the stored reply.
    auto allocate = [&](const std::string& n) -> std::optional<Bytes> {
      Builder b(Method::kAllocate, Class::kRequest, Txid(++seed));
      b.AddU32(attr::kRequestedTransport, 17u << 24)
          .AddText(attr::kUsername, cred.username)
          .AddText(attr::kRealm, "kivora")
          .AddText(attr::kNonce, n)
          .Integrity(key)
          .Fingerprint();
      c.Send(b.bytes());
      return c.Recv();
    };
    auto got = allocate(nonce);
    ASSERT_TRUE(got);
    auto m = Parse(*got);
    ASSERT_TRUE(m.ok());
    if (k.stale) {
      EXPECT_EQ(ErrorCode(*m), 438);
      EXPECT_EQ(m->Text(attr::kRealm), "kivora");
      auto fresh = m->Text(attr::kNonce);
      ASSERT_TRUE(fresh);
      EXPECT_NE(*fresh, nonce);
      EXPECT_EQ(turn.Allocations(), allocations);  // nothing was allocated
      // Retrying with the fresh nonce from the 438 must succeed within the same case.
      got = allocate(std::string(*fresh));
      ASSERT_TRUE(got);
      m = Parse(*got);
      ASSERT_TRUE(m.ok());
    }
    EXPECT_EQ(m->cls, Class::kSuccess) << ErrorCode(*m);
    EXPECT_TRUE(m->CheckIntegrity(key));
    EXPECT_TRUE(m->XorAddress(attr::kXorRelayedAddress));
    // Exactly one allocation is added per case, whether it took one request or two.
    EXPECT_EQ(turn.Allocations(), ++allocations);
  }
}

// Any reply must be no larger than the datagram that caused it. Silence also passes.
TEST_F(TurnServer, GarbageAndSmallUnauthenticatedRequestsGetNothingBigger) {
  Udp c(turn_->Port());
  struct Case {
    const char* name;
    Bytes datagram;
  };
  // 0x0AB is not among the methods the server handles.
  Bytes unknown_method = Builder(static_cast<Method>(0x0AB), Class::kRequest, Txid(1)).Take();
  // The 16-byte integrity key is arbitrary, because no username names a credential to check it
  // against.
  Bytes no_user = Builder(Method::kAllocate, Class::kRequest, Txid(2)).Integrity(Bytes(16, 1)).Take();
  for (const auto& k : std::vector<Case>{{"random bytes", ToBytes("definitely not stun at all....")},
                                         {"channel data without allocation", BuildChannelData(0x4000, ToBytes("x"))},
                                         {"send indication without allocation",
                                          Builder(Method::kSend, Class::kIndication, Txid(3)).Take()},
                                         {"unknown method", unknown_method},
                                         {"integrity without username", no_user}}) {
    c.Send(k.datagram);
    auto got = c.Recv();
    if (got) {
      EXPECT_LE(got->size(), k.datagram.size()) << k.name;
    }
  }
  // The server still answers afterwards.
  c.Send(Builder(Method::kBinding, Class::kRequest, Txid(4)).Take());
  EXPECT_TRUE(c.Recv());
}

struct ProcResult {
  int code = -1;
  std::string out;
};
// Returns -1 when popen fails or the command did not exit normally. Standard error is merged into
// the captured output.
ProcResult Exec(const std::string& cmd) {
  ProcResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// coturn's client relays through two allocations to each other (-y) or to an
// echo peer, over channels or Send/Data indications (-s).
TEST_F(TurnServer, CoturnClientRelaysData) {
  // The test requires coturn's client and fails with that hint when it is absent.
  ASSERT_EQ(Exec("command -v turnutils_uclient").code, 0) << "scripts/deps.sh installs coturn";
  auto cred = turn_->MakeCredential("ALICE", std::time(nullptr));
  // `timeout 60` bounds each client run so a stuck relay cannot hang the suite.
  std::string base = "timeout 60 turnutils_uclient -p " + std::to_string(turn_->Port()) + " -u '" + cred.username +
                     "' -w '" + cred.password + "' -c -n 20 ";

  // An echo peer on loopback for the client-to-peer cases.
  int peer_port = 0;
  {
    // Binding to port 0 finds a free loopback port. The socket is then closed so the echo peer can
    // bind that port itself.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    peer_port = ntohs(a.sin_port);
    ::close(fd);
  }
  pid_t peer = ::fork();
  // In the child, _exit(127) ends it when exec fails, without running the parent's cleanup code.
  if (peer == 0) {
    std::string port = std::to_string(peer_port);
    ::execlp("turnutils_peer", "turnutils_peer", "-L", "127.0.0.1", "-p", port.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(peer, 0);
  // Gives the echo peer time to bind before any client sends to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct Case {
    const char* name;
    std::string flags;
    int messages;
  };
  std::string to_peer = "-e 127.0.0.1 -r " + std::to_string(peer_port) + " ";
  // With 20 messages per client, the two-client cases expect 40 in total and the echo-peer cases
  // expect 20.
  for (const auto& k : std::vector<Case>{{"two clients over channels", "-y -m 2 ", 40},
                                         {"two clients over indications", "-y -s -m 2 ", 40},
                                         {"echo peer over channels", to_peer, 20},
                                         {"echo peer over indications", "-s " + to_peer, 20}}) {
    // The server address is the final argument after the flags.
    ProcResult r = Exec(base + k.flags + "127.0.0.1");
    EXPECT_EQ(r.code, 0) << k.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("tot_send_msgs=" + std::to_string(k.messages) +
                                 ", tot_recv_msgs=" + std::to_string(k.messages)))
        << k.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("Total lost packets 0 ")) << k.name;
  }
  EXPECT_GT(turn_->Allocations(), 0);  // the client leaves its allocations to expire

  // Expired five seconds ago, this credential must be refused even though its password matches.
  auto expired = turn_->MakeCredential("ALICE", std::time(nullptr) - kCredentialTTL - 5);
  for (const auto& [name, user, pass] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"wrong password", cred.username, "d3Jvbmc="}, {"expired", expired.username, expired.password}}) {
    ProcResult r = Exec("timeout 60 turnutils_uclient -p " + std::to_string(turn_->Port()) + " -u '" + user + "' -w '" +
                 pass + "' -c -n 2 -y -m 1 127.0.0.1");
    // Both bad credentials must stop the client at allocation, so it never receives the two
    // messages.
    EXPECT_THAT(r.out, HasSubstr("Cannot complete Allocation")) << name << "\n" << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("tot_recv_msgs=2"))) << name;
  }
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
}

}  // namespace
}  // namespace kivora::relay::turn
