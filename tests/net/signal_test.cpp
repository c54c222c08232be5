/*
 * Exercises each signalling transport in one process against local fakes or a real relay server:
 * Firebase, Nostr and the websocket relay, the multi transport that combines several, and
 * OpenTransport, which builds one from a Config. Two new people share a room whose derived keys
 * both seal envelopes and yield time-bucketed room tags. A test opens a transport for each person,
 * waits until the fake shows their streams or subscriptions, sends from A and reads at B through
 * ReadWithin, which bounds each read with a timer. Assertions then check what the fakes stored or
 * saw, which duplicate, stale or altered items are dropped, and which errors surface.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "fakes/firebase_fake.h"
#include "fakes/nostr_relay_fake.h"
#include "net/invite/invite.h"
#include "net/signal/transport.h"

namespace kivora::signal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each People value makes two new identities and a new room, so tests share no keys.
struct People {
  identity::Person a = *identity::NewPerson("a-pc");
  identity::Person b = *identity::NewPerson("b-pc");
  std::string room = invite::NewRoomID();
  // Tag feeds RoomTag and Envelope feeds Seal.
  invite::RoomKeys keys = *invite::DeriveRoomKeys(room);
};

// The fake's base URL gets a trailing slash. A failed open is recorded as a test failure and
// yields null.
std::unique_ptr<Transport> Firebase(const fakes::FirebaseFake& fake, const identity::Person& me,
                                    const std::string& room) {
  auto t = NewFirebaseTransport(fake.BaseUrl() + "/", me, room, Logger([](std::string_view) {}, LogLevel::kInfo));
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(*t) : nullptr;
}

// Waits for the stream of a new transport so that what is sent next is seen live.
void WaitStreams(const fakes::FirebaseFake& fake, int n) {
  // Polls every 10 ms up to 500 times, about five seconds, then fails if fewer than n streams are
  // open.
  for (int i = 0; i < 500 && fake.OpenStreams() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(fake.OpenStreams(), n);
}

// Read blocks until its token is cancelled, so a timer task cancels after limit unless the read
// finished first; the Cancel after Read ends the timer's wait early so the group can finish.
Result<identity::Envelope> ReadWithin(Transport& t, std::chrono::milliseconds limit) {
  CancelSource src;
  TaskGroup timer;
  timer.Go([&] {
    if (!src.Token().WaitFor(limit)) src.Cancel();
  });
  auto r = t.Read(src.Token());
  src.Cancel();
  return r;
}

TEST(WantedTags, NearBucketEdges) {
  People p;
  // Tags come from 600 s buckets, and the current bucket's tag is always first. The previous tag
  // is added for the first 119 s of a bucket and the next tag from 541 s on: 119 adds the
  // previous, 120 and 540 give one tag, 541 adds the next.
  const int64_t boundary = 1'700'000'400;  // a multiple of 600
  ASSERT_EQ(boundary % 600, 0);
  auto tag = [&](int64_t s) { return invite::RoomTag(p.keys.Tag, TimePoint(std::chrono::seconds(s))); };
  struct Case {
    int64_t at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {boundary + 119, {tag(boundary), tag(boundary - 600)}},
      {boundary + 120, {tag(boundary)}},
      {boundary + 540, {tag(boundary)}},
      {boundary + 541, {tag(boundary), tag(boundary + 600)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WantedTags(p.keys.Tag, TimePoint(std::chrono::seconds(c.at))), c.want) << c.at - boundary;
  }
}

TEST(Firebase, EnvelopeReachesOnlyItsRecipient) {
  fakes::FirebaseFake fake;
  People p;
  auto ta = Firebase(fake, p.a, p.room);
  auto tb = Firebase(fake, p.b, p.room);
  WaitStreams(fake, 2);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, R"({"token":"x"})").ok());
  // B's read returns A's envelope with type, sender and body intact.
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->T, "offer");
  EXPECT_EQ(got->From, p.a.ID());
  EXPECT_EQ(got->Body, R"({"token":"x"})");
  EXPECT_FALSE(ReadWithin(*ta, 300ms).ok());  // not addressed to A
  // The stored item carries the server's timestamp and the sender's tag.
  auto items = fake.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.begin().value()["t"].is_number_integer());
  // The stored tag is the one for the fake server's current time, not the client's.
  EXPECT_EQ(items.begin().value()["g"], invite::RoomTag(p.keys.Tag, TimePoint(std::chrono::milliseconds(fake.Now()))));
}

TEST(Firebase, StaleItemsAreIgnoredByServerTime) {
  fakes::FirebaseFake fake;
  // The server is behind: only its clock tells the age. Less than the 120 s
  // overlap of the tags, so the first streams already cover the server's bucket.
  fake.SetClockOffset(-100s);
  People p;
  auto tb = Firebase(fake, p.b, p.room);
  WaitStreams(fake, 1);
  // Seals an offer from A to B and stores it directly, stamped with server time now minus age_ms.
  auto put = [&](const std::string& key, int64_t age_ms, const std::string& body) {
    auto sealed = invite::Seal(p.keys.Envelope, p.a, "offer", p.b.ID(), p.room, body);
    ASSERT_TRUE(sealed.ok());
    int64_t now = fake.Now();
    fake.Put(key, json{{"c", *sealed}, {"g", invite::RoomTag(p.keys.Tag, TimePoint(std::chrono::milliseconds(now)))},
                       {"t", now - age_ms}});
  };
  // 91 s old is dropped and 89 s old is kept, so the age limit lies between them, measured on the
  // server clock set 100 s behind.
  put("old", 91000, R"({"n":91})");
  put("fresh", 89000, R"({"n":89})");
  put("fresh", 0, R"({"n":0})");  // the same key again: seen already
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Body, R"({"n":89})");
  // Neither the stale item nor the rewritten key produces a second envelope.
  EXPECT_FALSE(ReadWithin(*tb, 300ms).ok());
}

TEST(Firebase, SendErrors) {
  fakes::FirebaseFake fake;
  People p;
  auto ta = Firebase(fake, p.a, p.room);
  // Incompressible text pushes the sealed form over 16,000 characters.
  std::string noise = Base64Encode(MustRandom(13000, "test"));
  Error big = ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "\"" + noise + "\"");
  // The size check reports its own text, distinct from a push failure.
  EXPECT_EQ(big.Text(), "firebase: zarf çok büyük");
  // From here the fake answers every push with 401, and the error text carries that status.
  fake.FailPushesWith(401);
  Error refused = ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}");
  EXPECT_EQ(refused.Text(), "firebase gönderim: 401 Unauthorized");
  ta->Close();
  CancelSource ctx;
  // After Close, Read returns kErrClosed instead of waiting.
  EXPECT_TRUE(ta->Read(ctx.Token()).error().Is(kErrClosed));
}

TEST(Firebase, StreamComesBackAfterTheServerCancelsIt) {
  fakes::FirebaseFake fake;
  People p;
  auto ta = Firebase(fake, p.a, p.room);
  auto tb = Firebase(fake, p.b, p.room);
  WaitStreams(fake, 2);
  // The fake ends both streams. The loop waits until they are gone, so the wait below counts
  // reopened streams, not the old ones.
  fake.CancelStreams();
  for (int i = 0; i < 100 && fake.OpenStreams() > 0; ++i) std::this_thread::sleep_for(10ms);
  WaitStreams(fake, 2);  // reopened after the first back-off
  ASSERT_TRUE(ta->Send(CancelToken(), "answer", p.b.ID(), p.room, "{}").ok());
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->T, "answer");
}

TEST(Firebase, CleanUpRemovesOldItemsOnly) {
  fakes::FirebaseFake fake;
  People p;
  int64_t now = fake.Now();
  // Placed before the transport opens: two items 400 s old and one 100 s old.
  fake.Put("old-item", json{{"c", "x"}, {"g", "t"}, {"t", now - 400000}});
  fake.Put("bad key!", json{{"c", "x"}, {"g", "t"}, {"t", now - 400000}});
  fake.Put("recent", json{{"c", "x"}, {"g", "t"}, {"t", now - 100000}});
  auto ta = Firebase(fake, p.a, p.room);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}").ok());
  // Removal is not immediate, so the test polls for up to about three seconds.
  for (int i = 0; i < 300 && fake.Items().contains("old-item"); ++i) std::this_thread::sleep_for(10ms);
  auto items = fake.Items();
  EXPECT_FALSE(items.contains("old-item"));
  // An old item under a key containing a space and '!' is left in place.
  EXPECT_TRUE(items.contains("bad key!"));
  EXPECT_TRUE(items.contains("recent"));
  EXPECT_EQ(items.size(), 3u);  // the new push stays too
}

TEST(Multi, EachEnvelopeArrivesOnceAndSendFallsThrough) {
  fakes::FirebaseFake one, two;
  People p;
  // Each side joins two Firebase transports on separate fakes.
  auto side = [&](const identity::Person& me) {
    std::vector<std::unique_ptr<Transport>> parts;
    parts.push_back(Firebase(one, me, p.room));
    parts.push_back(Firebase(two, me, p.room));
    return NewMultiTransport(std::move(parts));
  };
  auto ta = side(p.a);
  auto tb = side(p.b);
  WaitStreams(one, 2);
  WaitStreams(two, 2);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}").ok());
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(ReadWithin(*tb, 500ms).ok());  // the copy from the second database is dropped
  // One Send puts the envelope on both databases.
  EXPECT_EQ(one.Items().size(), 1u);
  EXPECT_EQ(two.Items().size(), 1u);
  // With the first channel refusing, the second carries it.
  one.FailPushesWith(503);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, R"({"second":true})").ok());
  auto again = ReadWithin(*tb, 5s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Body, R"({"second":true})");
  two.FailPushesWith(503);
  // With both refusing, Send fails and the error joins both messages on separate lines.
  Error both = ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}");
  EXPECT_NE(both.Text().find("firebase gönderim: 503"), std::string::npos);
  EXPECT_NE(both.Text().find('\n'), std::string::npos);  // both errors are reported
}

// Short back-off and stability times, so reconnect paths run within the tests' waits.
nostr::PoolOptions FastPool() {
  nostr::PoolOptions o;
  o.backoff_min = 50ms;
  o.backoff_max = 200ms;
  o.stable_after = 100ms;
  return o;
}

std::unique_ptr<Transport> Nostr(const std::vector<std::string>& urls, const identity::Person& me,
                                 const std::string& room) {
  auto t = NewNostrTransport(urls, me, room, Logger([](std::string_view) {}, LogLevel::kInfo), FastPool());
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(*t) : nullptr;
}

TEST(Nostr, SealedEnvelopeCrossesARelay) {
  fakes::NostrRelayFake relay;
  People p;
  auto ta = Nostr({relay.Url()}, p.a, p.room);
  auto tb = Nostr({relay.Url()}, p.b, p.room);
  // Two REQ messages mean both subscriptions reached the relay, so the event is seen live.
  for (int i = 0; i < 300 && relay.Count("REQ") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, R"({"x":1})").ok());
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->From, p.a.ID());
  EXPECT_EQ(got->Body, R"({"x":1})");
  // What the relay saw: kind 24742, the room tag, no readable envelope.
  bool found = false;
  for (const auto& m : relay.Received()) {
    if (m.rfind("[\"EVENT\"", 0) != 0) continue;
    // Element 1 of an EVENT message is the event object.
    auto ev = json::parse(m)[1];
    EXPECT_EQ(ev["kind"], 24742);
    EXPECT_EQ(ev["tags"][0][0], "x");
    EXPECT_EQ(ev["content"].get<std::string>().find("offer"), std::string::npos);
    found = true;
  }
  EXPECT_TRUE(found);
  ta->Close();
  // After Close, Read returns kErrClosed.
  EXPECT_TRUE(ta->Read(CancelToken()).error().Is(kErrClosed));
}

TEST(Nostr, NoConnectedRelayFailsAfterTheWait) {
  fakes::NostrRelayFake relay;
  // Every handshake is refused, so no relay ever connects.
  relay.RefuseHandshakes(true);
  People p;
  auto ta = Nostr({relay.Url()}, p.a, p.room);
  CancelSource ctx;
  TaskGroup g;
  g.Go([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();  // the caller gives up before the 8 s wait ends
  });
  // Send waits for a connected relay and returns the no-relay error once the caller's token is
  // cancelled at 300 ms.
  Error e = ta->Send(ctx.Token(), "offer", p.b.ID(), p.room, "{}");
  EXPECT_EQ(e.Text(), "netsync: bağlı sinyal rölesi yok");
}

TEST(Open, EveryChannelTogetherDeliversOnce) {
  fakes::NostrRelayFake relay;
  fakes::FirebaseFake fb;
  People p;
  auto open = [&](const identity::Person& me) {
    Config cfg;
    cfg.Nostr = {relay.Url()};
    cfg.Firebase = fb.BaseUrl();
    cfg.Me = me;
    cfg.Log = Logger([](std::string_view) {}, LogLevel::kInfo);
    cfg.NostrOptions = FastPool();
    auto t = OpenTransport(CancelToken(), p.room, cfg);
    EXPECT_TRUE(t.ok());
    return std::move(*t);
  };
  auto ta = open(p.a);
  auto tb = open(p.b);
  WaitStreams(fb, 2);
  for (int i = 0; i < 300 && relay.Count("REQ") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ta->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}").ok());
  ASSERT_TRUE(ReadWithin(*tb, 5s).ok());
  // The Nostr copy of the same envelope is dropped.
  EXPECT_FALSE(ReadWithin(*tb, 500ms).ok());
  EXPECT_EQ(fb.Items().size(), 1u);  // it went through both channels
}

TEST(Open, NothingConfiguredAndUrlMapping) {
  Config cfg;
  cfg.Me = *identity::NewPerson("x");
  // With no channel set in the Config, OpenTransport fails with kErrNotConfigured.
  EXPECT_TRUE(OpenTransport(CancelToken(), invite::NewRoomID(), cfg).error().Is(kErrNotConfigured));
  // http becomes ws and https becomes wss, ws and wss stay, a trailing slash is removed and /ws is
  // appended.
  EXPECT_EQ(WsURL("https://relay.example.org/"), "wss://relay.example.org/ws");
  EXPECT_EQ(WsURL("http://127.0.0.1:8443"), "ws://127.0.0.1:8443/ws");
  EXPECT_EQ(WsURL("wss://r.example"), "wss://r.example/ws");
}

}  // namespace
}  // namespace kivora::signal

#include "relay/relay.h"
#include "testutil.h"

namespace kivora::signal {
namespace {

// Our relay server in this process, on a loopback port that survives restarts.
class RelayHost {
 public:
  RelayHost() { Start(0); }
  ~RelayHost() { Stop(); }
  // Port 0 on the first start. Restart passes the port obtained then, so clients reconnect to the
  // same address.
  void Start(uint16_t port) {
    relay::Config cfg;
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    cfg.TURNAddr = "127.0.0.1:0";
    cfg.DataDir = dir_.path();
    cfg.Log = Logger([](std::string_view) {}, LogLevel::kInfo);
    auto srv = relay::Server::New(cfg);
    // ASSERT in a void method returns early, so a failed start leaves no serving task.
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    server_ = std::move(*srv);
    auto fd = relay::ListenTCP(cfg.Listen);
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    port_ = relay::LocalPort(*fd);
    ctx_ = std::make_unique<CancelSource>();
    // The token is captured when the task starts, so Stop can reset ctx_ after the task has ended.
    tasks_.Go([this, fd = *fd, tok = ctx_->Token()] { (void)server_->Serve(tok, fd); });
  }
  // Cancels, waits for Serve to return, then drops the server; a second Stop does nothing because
  // ctx_ is null.
  void Stop() {
    if (!ctx_) return;
    ctx_->Cancel();
    tasks_.Wait();
    server_.reset();
    ctx_.reset();
  }
  void Restart() {
    Stop();
    Start(port_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<relay::Server> server_;
  std::unique_ptr<CancelSource> ctx_;
  uint16_t port_ = 0;
  TaskGroup tasks_;
};

TEST(Relay, EnvelopesAreForwardedByRecipient) {
  RelayHost relay;
  People p;
  std::string log;
  std::mutex log_mu;
  Logger logger([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    log += l;
  }, LogLevel::kInfo);
  // Both transports log into the same string, guarded by log_mu, because they log from their own
  // threads.
  auto ta = NewWSTransport(CancelToken(), relay.Url(), p.a, p.room, logger);
  auto tb = NewWSTransport(CancelToken(), relay.Url(), p.b, p.room, logger);
  ASSERT_TRUE(ta.ok()) << ta.error().Text();
  ASSERT_TRUE(tb.ok()) << tb.error().Text();
  // The relay drops envelopes for someone whose login it has not finished yet,
  // so the first one is sent until it arrives.
  Result<identity::Envelope> got = kErrClosed;
  for (int i = 0; i < 50 && !got.ok(); ++i) {
    ASSERT_TRUE((*ta)->Send(CancelToken(), "offer", p.b.ID(), p.room, R"({"k":"v"})").ok());
    got = ReadWithin(**tb, 200ms);
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->From, p.a.ID());
  EXPECT_EQ(got->Body, R"({"k":"v"})");

  // After a restart of the relay, both log in again and the room goes on.
  relay.Restart();
  bool delivered = false;
  // Sends can fail while the transport reconnects; each failure waits 100 ms, for up to 100 tries.
  for (int i = 0; i < 100 && !delivered; ++i) {
    if ((*ta)->Send(CancelToken(), "answer", p.b.ID(), p.room, "{}").ok()) {
      auto again = ReadWithin(**tb, 300ms);
      delivered = again.ok() && again->T == "answer";
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(delivered);
  {
    std::lock_guard lock(log_mu);
    // The restart must have left this exact line in the log.
    EXPECT_NE(log.find("relay bağlantısı koptu"), std::string::npos);
  }
  (*ta)->Close();
  // After Close, Send fails with kErrClosed.
  EXPECT_TRUE((*ta)->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}").Is(kErrClosed));
}

TEST(Relay, FirstMessageMustBeAChallenge) {
  fakes::NostrRelayFake::Options opt;
  opt.require_auth = true;  // greets with ["AUTH", ...], not a challenge record
  fakes::NostrRelayFake other(opt);
  People p;
  std::string url = other.Url();
  url.replace(0, 5, "http://");  // ws:// -> http://
  // Trailing slashes are trimmed before the URL is passed.
  auto t = NewWSTransport(CancelToken(), url.substr(0, url.find_last_not_of('/') + 1), p.a, p.room,
                          Logger([](std::string_view) {}, LogLevel::kInfo));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "netsync: relay meydan okuması alınamadı");
}

TEST(Open, UnreachableRelayIsSkippedWhenOthersWork) {
  fakes::FirebaseFake fb;
  People p;
  std::string log;
  Config cfg;
  // Loopback port 1, where this test expects the connection to fail.
  cfg.Relay = "http://127.0.0.1:1";
  cfg.Firebase = fb.BaseUrl();
  cfg.Me = p.a;
  cfg.Log = Logger([&](std::string_view l) { log += l; }, LogLevel::kInfo);
  auto t = OpenTransport(CancelToken(), p.room, cfg);
  ASSERT_TRUE(t.ok());
  // The failed relay is logged, and opening goes on with Firebase.
  EXPECT_NE(log.find("kendi aktarıcımıza bağlanılamadı; diğer yollarla sürüyor"), std::string::npos);
  cfg.Firebase.clear();
  EXPECT_FALSE(OpenTransport(CancelToken(), p.room, cfg).ok());  // the relay alone: its error
}

}  // namespace
}  // namespace kivora::signal

namespace kivora::signal {
namespace {

TEST(Open, SendFallsThroughWhenNoNostrRelayConnects) {
  fakes::NostrRelayFake nostr;
  nostr.RefuseHandshakes(true);
  fakes::FirebaseFake fb;
  People p;
  Config cfg;
  cfg.Nostr = {nostr.Url()};
  cfg.Firebase = fb.BaseUrl();
  cfg.Me = p.a;
  cfg.Log = Logger([](std::string_view) {}, LogLevel::kInfo);
  cfg.NostrOptions = FastPool();
  auto t = OpenTransport(CancelToken(), p.room, cfg);
  ASSERT_TRUE(t.ok());
  auto start = std::chrono::steady_clock::now();
  // Send reaches Firebase only after the Nostr part gives up.
  ASSERT_TRUE((*t)->Send(CancelToken(), "offer", p.b.ID(), p.room, "{}").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);  // the wait for a Nostr relay came first
  // Exactly one item reached Firebase.
  EXPECT_EQ(fb.Items().size(), 1u);
}

TEST(Multi, AlteredAndReplayedEnvelopesAreDropped) {
  fakes::FirebaseFake one, two;
  People p;
  std::vector<std::unique_ptr<Transport>> parts;
  parts.push_back(Firebase(one, p.b, p.room));
  parts.push_back(Firebase(two, p.b, p.room));
  auto tb = NewMultiTransport(std::move(parts));
  WaitStreams(one, 1);
  WaitStreams(two, 1);
  auto sealed = invite::Seal(p.keys.Envelope, p.a, "offer", p.b.ID(), p.room, R"({"n":1})");
  ASSERT_TRUE(sealed.ok());
  auto item = [&](const fakes::FirebaseFake& fb, const std::string& c) {
    int64_t now = fb.Now();
    return json{{"c", c}, {"g", invite::RoomTag(p.keys.Tag, TimePoint(std::chrono::milliseconds(now)))}, {"t", now}};
  };
  std::string altered = *sealed;
  // Flips one character in the middle, so the sealed text no longer opens.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  one.Put("altered", item(one, altered));
  one.Put("first", item(one, *sealed));
  one.Put("replay", item(one, *sealed));   // the same envelope again under another key
  two.Put("copy", item(two, *sealed));     // and through the other channel
  auto got = ReadWithin(*tb, 5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Body, R"({"n":1})");
  // The altered item, the replay under another key and the copy on the second fake are all
  // dropped; only one envelope arrives.
  EXPECT_FALSE(ReadWithin(*tb, 500ms).ok());
}

}  // namespace
}  // namespace kivora::signal
