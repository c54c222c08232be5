/*
 * Tests the HTTP client against an in-process Firebase fake. It covers URL parsing, the HTTP date
 * and query escaping helpers, plain requests through Client::Do with and without a body cap, and
 * event streams through Client::Stream. Stream blocks, so the stream tests run it on a second
 * thread and poll the fake until it reports an open stream. The stream is then ended from the
 * fake, through the fixture's CancelSource, or by the client's whole-call time limit.
 */
#include "net/http/http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/firebase_fake.h"

namespace kivora::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Url, Parse) {
  struct Case {
    std::string in;
    bool ok, tls;
    std::string host, port, target;
  };
  // An https URL without a port gets 443, and a missing path becomes /, placed before any query.
  // IPv6 hosts lose their brackets. Other schemes, an empty host, user info and a non-numeric port
  // are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080/m.json?x=1", true, false, "127.0.0.1", "8080", "/m.json?x=1"},
      {"https://db.example.app", true, true, "db.example.app", "443", "/"},
      {"https://db.example.app?q", true, true, "db.example.app", "443", "/?q"},
      {"http://[::1]:9/a", true, false, "::1", "9", "/a"},
      {"ftp://x", false, false, "", "", ""},
      {"http://", false, false, "", "", ""},
      {"http://user@host/", false, false, "", "", ""},
      {"http://host:port/", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(HttpDate, ThreeForms) {
  // 784111777 s after the Unix epoch is the instant all three strings name.
  const TimePoint want{784111777s};
  // These are the three date forms HTTP allows: RFC 1123, RFC 850 with a two-digit year, and
  // asctime with a space-padded day. FormatHttpDate writes the first form.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHttpDate(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(FormatHttpDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHttpDate("yesterday").ok());
  // A space becomes %20 rather than +, and ü is escaped as its two UTF-8 bytes.
  EXPECT_EQ(QueryEscape("\"g\" ü&="), "%22g%22%20%C3%BC%26%3D");
}

class HttpFake : public ::testing::Test {
 protected:
  fakes::FirebaseFake fake_;
  Client client_{10s};
  // Tests pass ctx_.Token() into each call, so ctx_.Cancel() reaches any call that holds it.
  CancelSource ctx_;
};

TEST_F(HttpFake, PushQueryAndDelete) {
  // The fake replaces the {".sv":"timestamp"} placeholder with an integer server time and answers
  // with the new item's 20-character key under name.
  Request push{"POST", fake_.BaseUrl() + "/m.json", {}, R"({"c":"x","g":"tag1","t":{".sv":"timestamp"}})"};
  auto r = client_.Do(ctx_.Token(), push);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(ParseHttpDate(r->Header("date")).ok());
  std::string key = json::parse(r->body)["name"];
  EXPECT_EQ(key.size(), 20u);
  auto items = fake_.Items();
  EXPECT_TRUE(items[key]["t"].is_number_integer());

  // orderBy and equalTo take JSON values, so the quotes around g and tag1 belong to the value and
  // are escaped with it.
  Request q{"GET", fake_.BaseUrl() + "/m.json?orderBy=" + QueryEscape("\"g\"") + "&equalTo=" + QueryEscape("\"tag1\""),
            {}, ""};
  auto got = client_.Do(ctx_.Token(), q);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::parse(got->body)[key]["c"], "x");
  auto del = client_.Do(ctx_.Token(), Request{"DELETE", fake_.BaseUrl() + "/m/" + key + ".json", {}, ""});
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(fake_.Items().empty());
  // Filters without orderBy are refused, as by the real service.
  auto bad = client_.Do(ctx_.Token(), Request{"GET", fake_.BaseUrl() + "/m.json?limitToFirst=5", {}, ""});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(HttpFake, BodyCapAndConnectionErrors) {
  for (int i = 0; i < 20; ++i) fake_.Put("k" + std::to_string(i), json{{"c", std::string(100, 'x')}, {"g", "t"}, {"t", i}});
  // The third argument caps the body at 512 bytes. Twenty items of 100 characters each exceed it,
  // so the call fails with kErrTooLarge; adding true instead keeps the first 512 bytes and
  // succeeds.
  auto big = client_.Do(ctx_.Token(), Request{"GET", fake_.BaseUrl() + "/m.json", {}, ""}, 512);
  EXPECT_TRUE(big.error().Is(kErrTooLarge));
  auto cut = client_.Do(ctx_.Token(), Request{"GET", fake_.BaseUrl() + "/m.json", {}, ""}, 512, true);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 512u);
  auto refused = client_.Do(ctx_.Token(), Request{"GET", "http://127.0.0.1:1/m.json", {}, ""});
  EXPECT_FALSE(refused.ok());
}

TEST_F(HttpFake, StreamDeliversInitialAndLaterEventsAndEndsOnCancelEvent) {
  std::vector<std::string> lines;
  std::mutex mu;
  Error result;
  std::thread reader([&] {
    Request s{"GET", fake_.BaseUrl() + "/m.json?equalTo=" + QueryEscape("\"T\"") + "&orderBy=" + QueryEscape("\"g\""),
              {{"Accept", "text/event-stream"}}, ""};
    // The first callback sees the response head and accepts it only on status 200. The second gets
    // each event-stream line, and returning an empty Error keeps reading.
    result = Client().Stream(
        ctx_.Token(), s, [](const Response& head) { return head.status == 200; },
        [&](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
          return Error();
        });
  });
  // Waits up to 2 s (200 × 10 ms) for the reader's stream before writing, so both puts arrive as
  // live events.
  for (int i = 0; i < 200 && fake_.OpenStreams() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake_.OpenStreams(), 1);
  fake_.Put("other", json{{"c", "no"}, {"g", "U"}, {"t", 1}});
  // Only mine has g equal to T, so other must not appear in the stream.
  fake_.Put("mine", json{{"c", "yes"}, {"g", "T"}, {"t", 2}});
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (lines.size() >= 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  fake_.CancelStreams();
  reader.join();
  // Each event takes three lines: event, data and a blank line. That puts the initial put at 0 and
  // 1, the put for /mine at 3 and 4, and the cancel event third from the end.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "event: put");
  EXPECT_EQ(lines[1], R"(data: {"data":null,"path":"/"})");
  EXPECT_EQ(lines[3], "event: put");
  // substr(6) removes the "data: " prefix.
  EXPECT_EQ(json::parse(lines[4].substr(6))["path"], "/mine");
  EXPECT_EQ(lines[lines.size() - 3], "event: cancel");
  EXPECT_TRUE(result.Is(kErrEndOfStream) || !result.ok());
}

TEST_F(HttpFake, CancellationStopsAnOpenStream) {
  Error result;
  std::thread reader([&] {
    Request s{"GET", fake_.BaseUrl() + "/m.json?orderBy=%22g%22&equalTo=%22T%22", {{"Accept", "text/event-stream"}}, ""};
    result = Client().Stream(ctx_.Token(), s, [](const Response&) { return true; },
                             [](std::string_view) { return Error(); });
  });
  for (int i = 0; i < 200 && fake_.OpenStreams() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Cancels while the reader may still be inside Stream, which must then return kErrCancelled.
  ctx_.Cancel();
  reader.join();
  EXPECT_TRUE(result.Is(kErrCancelled));
}

TEST_F(HttpFake, TimeLimitEndsAStalledCall) {
  Request s{"GET", fake_.BaseUrl() + "/m.json?orderBy=%22g%22&equalTo=%22T%22", {{"Accept", "text/event-stream"}}, ""};
  // The stream never ends by itself: the whole-call limit must end it.
  Error e = Client(200ms).Stream(CancelToken(), s, [](const Response&) { return true; },
                                 [](std::string_view) { return Error(); });
  // No cancellation source is involved, so only the 200 ms limit given to Client can end this
  // call.
  EXPECT_TRUE(e.Is(kErrTimeout));
}

}  // namespace
}  // namespace kivora::http
