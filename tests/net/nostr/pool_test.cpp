/*
 * Runs Pool against in-process NostrRelayFake relays with shortened timings. The tests cover
 * delivery by filter, deduplication across relays, dropping unverifiable events, log levels,
 * reconnects with capped doubling back-off, AUTH challenges, rate-limit pauses, permanent
 * refusals, queue overflow, the message size limit, Close and TLS trust. Subscriber and Publisher
 * build pools and block until every relay holds a connection; Subscriber also waits until each
 * relay has seen a fresh REQ, so tests start from a settled state. Because the pool works on its
 * own threads, results are polled with WaitUntil from the relay's counters and messages and from
 * the pool's Connected, Publish counts, event queue and log lines.
 */
#include "net/nostr/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <mutex>

#include "fakes/nostr_relay_fake.h"

namespace kivora::nostr {
namespace {

using namespace std::chrono_literals;
using fakes::NostrRelayFake;
using Clock = std::chrono::steady_clock;

constexpr int64_t kKind = 24742;

// Protocol timings shortened so the tests run in moments.
PoolOptions Fast() {
  // The back-off starts at 100 ms and doubles up to a cap of 400 ms; the tests below derive their
  // expected gaps and dial counts from these values.
  PoolOptions o;
  o.dial_timeout = 2s;
  o.backoff_min = 100ms;
  o.backoff_max = 400ms;
  o.write_timeout = 2s;
  o.rate_limit_pause = 600ms;
  return o;
}

// Polls every 10 ms until the predicate holds or the limit passes, then checks once more, so a
// condition that turns true right at the deadline still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Log lines at every level, for the checks on what the pool reports.
struct Lines {
  // Guarded because the logger callback runs on the pool's threads while the test reads the lines.
  std::mutex mu;
  std::vector<std::string> all;
  Logger logger() {
    // Built at debug level so every line is captured and its level= field can be checked.
    return Logger([this](std::string_view l) {
      std::lock_guard lk(mu);
      all.emplace_back(l);
    }, LogLevel::kDebug);
  }
  // Counts lines that contain the needle, not occurrences within a line.
  int Count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : all) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Returns the first matching line, or an empty string when none matches.
  std::string Find(std::string_view needle) {
    std::lock_guard lk(mu);
    for (auto& l : all) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
};

Key NewKey() {
  auto k = Key::New();
  if (!k.ok()) std::abort();
  return *k;
}

// Every event gets one x tag, which a Subscriber pool matches only for "t1" until it resubscribes.
Event Signed(const Key& k, std::string tag, std::string content) {
  Event ev;
  ev.Kind = kKind;
  ev.Tags = {{"x", std::move(tag)}};
  ev.Content = std::move(content);
  if (k.Sign(ev)) std::abort();
  return ev;
}

std::optional<Event> Next(Pool& p, std::chrono::milliseconds limit = 5s) {
  // Pops with a time limit, giving nullopt when nothing arrives in time.
  return p.Events().Pop(CancelToken(), limit);
}

// A pool subscribed to tag "t1", connected and with its REQ at every relay.
std::unique_ptr<Pool> Subscriber(const std::vector<NostrRelayFake*>& relays, Lines* lines = nullptr,
                                 PoolOptions opt = Fast()) {
  std::vector<std::string> urls;
  for (auto* r : relays) urls.push_back(r->Url());
  auto p = std::make_unique<Pool>(urls, NewKey(), lines ? lines->logger() : Logger([](std::string_view) {}, LogLevel::kError), opt);
  // REQ counts are taken before subscribing because a relay may already hold REQs from other
  // pools; waiting for the count to rise ties the wait to this pool's own REQ.
  std::vector<int> reqsBefore;
  for (auto* r : relays) reqsBefore.push_back(r->Count("REQ"));
  p->Subscribe({kKind}, "x", {"t1"}, 0);
  for (size_t i = 0; i < relays.size(); ++i) {
    EXPECT_TRUE(WaitUntil([&] { return relays[i]->Count("REQ") > reqsBefore[i]; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return p->Connected() == static_cast<int>(relays.size()); }));
  return p;
}

std::unique_ptr<Pool> Publisher(const std::vector<NostrRelayFake*>& relays, PoolOptions opt = Fast()) {
  std::vector<std::string> urls;
  for (auto* r : relays) urls.push_back(r->Url());
  auto p = std::make_unique<Pool>(urls, NewKey(), Logger([](std::string_view) {}, LogLevel::kError), opt);
  EXPECT_TRUE(WaitUntil([&] { return p->Connected() == static_cast<int>(relays.size()); }));
  return p;
}

TEST(Pool, PublishReachesMatchingSubscribersOnly) {
  NostrRelayFake relay;
  auto sub = Subscriber({&relay});
  auto pub = Publisher({&relay});
  // The first message the relay received is the subscriber's REQ, since the publisher never
  // subscribes; the filter keys appear sorted.
  EXPECT_EQ(relay.Received().front(), R"(["REQ","n",{"#x":["t1"],"kinds":[24742]}])");

  Key author = NewKey();
  Event mine = Signed(author, "t1", "for the room");
  EXPECT_EQ(pub->Publish(mine), 1);
  auto got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, mine.ID);
  EXPECT_EQ(got->Content, "for the room");

  EXPECT_EQ(pub->Publish(Signed(author, "t2", "another room")), 1);
  // Finding nothing in 300 ms shows that the t2 event was not delivered under the t1 subscription.
  EXPECT_FALSE(Next(*sub, 300ms).has_value());

  // A new subscription replaces the old one.
  sub->Subscribe({kKind}, "x", {"t2"}, 1);
  // The count reaches 2, the original REQ plus its replacement, whose filter now carries since.
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("REQ") == 2; }));
  EXPECT_EQ(relay.Received().back(), R"(["REQ","n",{"#x":["t2"],"kinds":[24742],"since":1}])");
  EXPECT_EQ(pub->Publish(Signed(author, "t2", "now wanted")), 1);
  got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Content, "now wanted");
}

TEST(Pool, SameEventFromThreeRelaysIsDeliveredOnce) {
  NostrRelayFake r1, r2, r3;
  auto sub = Subscriber({&r1, &r2, &r3});
  auto pub = Publisher({&r1, &r2, &r3});
  Event ev = Signed(NewKey(), "t1", "once");
  // Publish returns the number of relays the event was written to, here all three.
  EXPECT_EQ(pub->Publish(ev), 3);
  for (auto* r : {&r1, &r2, &r3}) EXPECT_TRUE(WaitUntil([&] { return r->Count("EVENT") == 1; }));
  auto got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, ev.ID);
  // Each relay delivered the event, yet the subscriber sees it once, so the pool collapses copies
  // that arrive from different relays.
  EXPECT_FALSE(Next(*sub, 300ms).has_value());
}

TEST(Pool, UnverifiableEventsAreDropped) {
  NostrRelayFake relay;
  auto sub = Subscriber({&relay});
  Key k = NewKey();
  Event badId = Signed(k, "t1", "x");
  // The ID, one signature character and the content are each changed after signing, so each of the
  // three events fails verification.
  badId.ID[0] = badId.ID[0] == 'a' ? 'b' : 'a';
  Event badSig = Signed(k, "t1", "y");
  badSig.Sig[10] = badSig.Sig[10] == 'a' ? 'b' : 'a';
  Event changed = Signed(k, "t1", "z");
  changed.Content = "z!";
  for (const Event& e : {badId, badSig, changed}) relay.SendToAll("[\"EVENT\",\"n\"," + e.Json() + "]");
  // Truncated JSON and an EVENT without an event follow; neither may stop the good event sent
  // after them.
  relay.SendToAll("[\"EVENT\",\"n\",{\"id\":");
  relay.SendToAll("[\"EVENT\",\"n\"]");
  Event good = Signed(k, "t1", "good");
  relay.SendToAll("[\"EVENT\",\"n\"," + good.Json() + "]");
  auto got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, good.ID);
  // Only the good event arrives, and nothing more within 200 ms.
  EXPECT_FALSE(Next(*sub, 200ms).has_value());
}

TEST(Pool, NoticeIsLoggedAtDebugLevel) {
  NostrRelayFake relay;
  Lines lines;
  auto sub = Subscriber({&relay}, &lines);
  relay.SendToAll(R"(["NOTICE","hello there"])");
  // The NOTICE text is logged exactly once, on a line that also carries the level and the relay
  // URL.
  ASSERT_TRUE(WaitUntil([&] { return lines.Count("röle notu") == 1; }));
  std::string line = lines.Find("röle notu");
  EXPECT_NE(line.find("level=DEBUG"), std::string::npos) << line;
  EXPECT_NE(line.find(relay.Url()), std::string::npos) << line;
  EXPECT_NE(line.find("hello there"), std::string::npos) << line;
}

TEST(Pool, ReconnectsAndSubscribesAgainAfterADrop) {
  NostrRelayFake relay;
  auto sub = Subscriber({&relay});
  auto pub = Publisher({&relay});
  // One connection for the subscriber and one for the publisher.
  ASSERT_EQ(relay.Accepted(), 2);
  relay.DropAll();
  // Both pools redial, making four accepts in all, but only the subscriber sends a REQ again,
  // making two.
  ASSERT_TRUE(WaitUntil([&] { return relay.Accepted() == 4 && relay.Count("REQ") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return sub->Connected() == 1 && pub->Connected() == 1; }));
  Event ev = Signed(NewKey(), "t1", "after the drop");
  EXPECT_EQ(pub->Publish(ev), 1);
  auto got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, ev.ID);
}

TEST(Pool, RedialsWithDoublingBackoffUpToTheCap) {
  NostrRelayFake relay;
  relay.RefuseHandshakes(true);
  Lines lines;
  Pool pool({relay.Url()}, NewKey(), lines.logger(), Fast());
  ASSERT_TRUE(WaitUntil([&] { return relay.Attempts().size() >= 7; }, 10s));
  auto at = relay.Attempts();
  // Waits after each failure: 100, 200, 400, 400, 400, 400 ms (never more than the cap).
  const int wantMs[] = {100, 200, 400, 400, 400, 400};
  for (size_t i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
    // Each gap must reach 90 percent of its expected wait, e.g. 400 * 9 / 10 = 360 ms, which
    // leaves room for timer slack.
    EXPECT_GE(gap, wantMs[i] * 9 / 10) << i;
  }
  auto lastGap = std::chrono::duration_cast<std::chrono::milliseconds>(at[6] - at[5]).count();
  EXPECT_LT(lastGap, 2000);  // doubling without the cap would wait 3200 ms here
  // Failed dials are logged at debug level, at least five times over the seven attempts.
  EXPECT_GE(lines.Count("nostr: bağlanılamadı"), 5);
  EXPECT_NE(lines.Find("bağlanılamadı").find("level=DEBUG"), std::string::npos);
  EXPECT_EQ(pool.Connected(), 0);

  relay.RefuseHandshakes(false);
  // Once handshakes are allowed again, the next redial, at most 400 ms away, connects.
  EXPECT_TRUE(pool.WaitConnected(CancelToken(), 3s));
}

TEST(Pool, RelayThatHangsUpAtOnceIsNotHammered) {
  NostrRelayFake relay;
  auto sub = Subscriber({&relay});
  // Drop every connection as soon as it is made, for a second.
  auto end = Clock::now() + 1s;
  while (Clock::now() < end) {
    relay.DropAll();
    std::this_thread::sleep_for(5ms);
  }
  // With 100 ms doubling to 400 ms that is a handful of dials, not hundreds.
  EXPECT_LE(relay.Accepted(), 8);
  // The pool still reconnects once the relay stops hanging up.
  EXPECT_TRUE(sub->WaitConnected(CancelToken(), 3s));
}

TEST(Pool, AnswersAuthChallengeThenSubscribesAgain) {
  NostrRelayFake relay(NostrRelayFake::Options{.require_auth = true});
  Key subKey = NewKey();
  Pool sub({relay.Url()}, subKey, Logger([](std::string_view) {}, LogLevel::kError), Fast());
  sub.Subscribe({kKind}, "x", {"t1"}, 0);
  // The pool answers the relay's challenge with an AUTH event signed by its own key.
  ASSERT_TRUE(WaitUntil([&] { return relay.AuthedPubkeys().size() == 1; }));
  EXPECT_EQ(relay.AuthedPubkeys()[0], subKey.PubKey());
  // The REQ after the AUTH answer is the one the relay accepts.
  ASSERT_TRUE(WaitUntil([&] { return relay.Count("REQ") >= 2; }));
  bool sawAuth = false;
  for (const auto& m : relay.Received()) {
    if (m.rfind("[\"AUTH\"", 0) == 0) {
      sawAuth = true;
      // The AUTH event must carry a relay tag with the URL, a challenge tag and empty content.
      EXPECT_NE(m.find("\"kind\":22242"), std::string::npos);
      EXPECT_NE(m.find("[\"relay\",\"" + relay.Url() + "\"]"), std::string::npos) << m;
      EXPECT_NE(m.find("[\"challenge\",\"ch-"), std::string::npos) << m;
      EXPECT_NE(m.find("\"content\":\"\""), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(sawAuth);

  auto pub = Publisher({&relay});
  // The publisher authenticates as well, so the relay ends up with a second key.
  ASSERT_TRUE(WaitUntil([&] { return relay.AuthedPubkeys().size() == 2; }));
  Event ev = Signed(NewKey(), "t1", "members only");
  EXPECT_EQ(pub->Publish(ev), 1);
  auto got = Next(sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, ev.ID);
}

TEST(Pool, RateLimitedRelayPausesThenSubscribesAgain) {
  NostrRelayFake relay;
  PoolOptions opt = Fast();
  opt.rate_limit_pause = 1s;
  auto pool = Subscriber({&relay}, nullptr, opt);
  relay.SetOkReply(false, "rate-limited: slow down");
  EXPECT_EQ(pool->Publish(Signed(NewKey(), "t1", "a")), 1);  // the write itself went out
  // The refused OK with a rate-limited reason pauses the relay, which shows as Connected dropping
  // to zero while the socket stays open.
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 0; }, 2s));
  EXPECT_EQ(pool->Publish(Signed(NewKey(), "t1", "b")), 0);  // paused: counted as failed
  EXPECT_EQ(relay.Connections(), 1);                          // but still connected
  relay.ClearOkReply();
  int reqs = relay.Count("REQ");
  // After the 1 s pause the pool counts the relay again and resends its REQ, with no new
  // connection, since Accepted stays at one.
  ASSERT_TRUE(WaitUntil([&] { return pool->Connected() == 1; }, 3s));
  EXPECT_TRUE(WaitUntil([&] { return relay.Count("REQ") == reqs + 1; }, 2s));
  EXPECT_EQ(relay.Accepted(), 1);
  EXPECT_EQ(pool->Publish(Signed(NewKey(), "t1", "c")), 1);
}

TEST(Pool, RefusalRules) {
  struct Case {
    std::string injected;  // relay message after a publish
    bool dropped;
  };
  // Refusals with blocked, pow, restricted or payment reasons drop the relay for good, and so does
  // a bare "blocked" without a colon; auth-required, duplicate and an accepted OK keep the relay.
  const Case cases[] = {
      {R"(["OK","%s",false,"blocked: go away"])", true},
      {R"(["OK","%s",false,"pow: difficulty 30"])", true},
      {R"(["CLOSED","n","restricted: members only"])", true},
      {R"(["CLOSED","n","payment: required"])", true},
      {R"(["CLOSED","n","auth-required: who are you"])", false},
      {R"(["OK","%s",false,"duplicate: seen"])", false},
      {R"(["OK","%s",true,"blocked: accepted anyway"])", false},
      {R"(["OK","%s",false,"blocked"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.injected);
    NostrRelayFake relay;
    Lines lines;
    auto pool = Subscriber({&relay}, &lines);
    Event ev = Signed(NewKey(), "t1", "x");
    std::string msg = c.injected;
    // The event is never published; its fresh ID replaces %s so the injected OK refers to a real
    // ID.
    if (auto p = msg.find("%s"); p != std::string::npos) msg.replace(p, 2, ev.ID);
    relay.SendToAll(msg);
    if (c.dropped) {
      ASSERT_TRUE(WaitUntil([&] { return relay.Connections() == 0; }));
      EXPECT_EQ(pool->Connected(), 0);
      std::string line = lines.Find("nostr: röle bırakıldı");
      EXPECT_NE(line.find("level=INFO"), std::string::npos) << line;
      EXPECT_NE(line.find(relay.Url()), std::string::npos) << line;
      // Never contacted again, whatever the back-off would allow.
      std::this_thread::sleep_for(600ms);
      // One accept and one dial attempt: no redial came within 600 ms, which is longer than the
      // 400 ms back-off cap.
      EXPECT_EQ(relay.Accepted(), 1);
      EXPECT_EQ(relay.Attempts().size(), 1u);
      EXPECT_EQ(pool->Publish(ev), 0);
      EXPECT_FALSE(pool->WaitConnected(CancelToken(), 100ms));
    } else {
      // After 200 ms to react, a relay that was kept still counts as connected.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(pool->Connected(), 1);
      EXPECT_EQ(relay.Connections(), 1);
      EXPECT_EQ(lines.Count("bırakıldı"), 0);
    }
  }
}

TEST(Pool, WaitConnectedGivesUpAtTheDeadline) {
  // A port with nobody listening.
  boost::asio::io_context ioc;
  // Binding port 0 lets the system pick a free port; closing the acceptor then leaves nobody
  // listening on it.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  // The other two URLs cannot be dialled at all, so no relay ever connects.
  Pool pool({url, "ws://[::1", "http://example.invalid/"}, NewKey(), Logger([](std::string_view) {}, LogLevel::kError),
            Fast());
  auto start = Clock::now();
  EXPECT_FALSE(pool.WaitConnected(CancelToken(), 300ms));
  // WaitConnected returns only at its deadline, not early.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(pool.Publish(Signed(NewKey(), "t1", "x")), 0);

  CancelSource cancelled;
  // The token is already cancelled, so WaitConnected returns at once even without a time limit.
  cancelled.Cancel();
  start = Clock::now();
  EXPECT_FALSE(pool.WaitConnected(cancelled.Token()));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Pool, FullQueueDropsWithAWarning) {
  NostrRelayFake relay;
  Lines lines;
  auto sub = Subscriber({&relay}, &lines);
  Key k = NewKey();
  // Seventy events go into a queue that nobody pops.
  for (int i = 0; i < 70; ++i) relay.SendToAll("[\"EVENT\",\"n\"," + Signed(k, "t1", std::to_string(i)).Json() + "]");
  // Six drop warnings out of seventy events only add up if kQueueSize is 64, and the next line
  // checks the queue size against it.
  ASSERT_TRUE(WaitUntil([&] { return lines.Count("nostr: olay kuyruğu dolu, olay atıldı") == 6; }));
  EXPECT_EQ(sub->Events().Size(), kQueueSize);
  EXPECT_NE(lines.Find("olay kuyruğu dolu").find("level=WARN"), std::string::npos);
  // New arrivals are the ones dropped, so the first event sent is still at the head.
  EXPECT_EQ(Next(*sub)->Content, "0");  // oldest first
}

TEST(Pool, OversizedMessageEndsTheConnection) {
  NostrRelayFake relay;
  auto sub = Subscriber({&relay});
  // The NOTICE text alone is kMaxMessage bytes, so the 13 bytes of wrapping push the message over
  // the limit and the pool reconnects.
  relay.SendToAll("[\"NOTICE\",\"" + std::string(kMaxMessage, 'a') + "\"]");
  EXPECT_TRUE(WaitUntil([&] { return relay.Accepted() == 2; }));
  // Subtracting the 13 bytes of ["NOTICE"," and "] makes the whole message exactly kMaxMessage,
  // which must not end the connection.
  relay.SendToAll("[\"NOTICE\",\"" + std::string(kMaxMessage - 13, 'a') + "\"]");  // exactly the limit
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.Accepted(), 2);
}

TEST(Pool, CloseEndsEveryConnection) {
  NostrRelayFake r1, r2;
  auto pool = Subscriber({&r1, &r2});
  pool->Close();
  EXPECT_TRUE(WaitUntil([&] { return r1.Connections() == 0 && r2.Connections() == 0; }));
  EXPECT_EQ(pool->Connected(), 0);
  EXPECT_EQ(pool->Publish(Signed(NewKey(), "t1", "late")), 0);
  EXPECT_FALSE(pool->WaitConnected(CancelToken()));
  // A Pop with no limit would block on an open queue, so getting nothing back shows that Close
  // ends the queue too.
  EXPECT_FALSE(pool->Events().Pop(CancelToken()).has_value());
  pool->Close();  // twice is harmless
  std::this_thread::sleep_for(300ms);
  // No redial happened after Close.
  EXPECT_EQ(r1.Accepted(), 1);
}

TEST(Pool, SecureRelayNeedsATrustedCertificate) {
  NostrRelayFake relay(NostrRelayFake::Options{.tls = true});
  ASSERT_EQ(relay.Url().rfind("wss://", 0), 0u);
  PoolOptions trusted = Fast();
  // Only the fake's own CA file makes its certificate trusted.
  trusted.ca_file = relay.CaFile();
  auto sub = Subscriber({&relay}, nullptr, trusted);
  auto pub = Publisher({&relay}, trusted);
  Event ev = Signed(NewKey(), "t1", "over TLS");
  EXPECT_EQ(pub->Publish(ev), 1);
  auto got = Next(*sub);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, ev.ID);

  Lines lines;
  Pool stranger({relay.Url()}, NewKey(), lines.logger(), Fast());
  // A pool without that CA cannot finish the TLS handshake, and it logs the failed dial.
  EXPECT_FALSE(stranger.WaitConnected(CancelToken(), 500ms));
  EXPECT_GE(lines.Count("bağlanılamadı"), 1);
}

}  // namespace
}  // namespace kivora::nostr
