#include "net/invite/invite.h"

#include <gtest/gtest.h>

namespace kivora::invite {
namespace {

using namespace std::chrono_literals;

// A host person ID, which Parse accepts as the last part. It is refused when lower-cased or with a
// group missing.
constexpr char kHost[] = "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV";
// A fixed start time, so expiry comparisons are exact.
const TimePoint kT0{std::chrono::seconds(1700000000)};

// The shape shared by room IDs and tokens: 26 characters, each a lower-case letter or a digit from
// 2 to 7.
bool IsRandomID(const std::string& s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

TEST(Invite, NewHasFreshTokenShortCodeAndExpiry) {
  std::string room = NewRoomID();
  EXPECT_TRUE(IsRandomID(room)) << room;
  Invite a = New(room, std::string(kRoleLearner), 24h, kT0);
  Invite b = New(room, std::string(kRoleLearner), 24h, kT0);
  EXPECT_EQ(a.RoomID, room);
  EXPECT_EQ(a.Role, "learner");
  EXPECT_TRUE(IsRandomID(a.Token)) << a.Token;
  // Two invites for the same room at the same time still get different tokens.
  EXPECT_NE(a.Token, b.Token);
  ASSERT_EQ(a.Short.size(), 6u);
  for (char c : a.Short) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_EQ(a.ExpiresAt, kT0 + 24h);
  EXPECT_TRUE(a.UsedBy.empty());
  EXPECT_NE(NewRoomID(), room);
}

TEST(Invite, LinkAndCodeGiveTheSameParts) {
  Invite inv = New("room_1-A", std::string(kRoleLearner), 1h, kT0);
  std::string link = inv.URL(kHost);
  EXPECT_EQ(link, "kivora://join/room_1-A/" + inv.Token + "/" + kHost);
  std::string code = "room_1-A/" + inv.Token + "/" + kHost;
  // Whitespace, including U+00A0 and U+3000, is trimmed around both forms, and the scheme matches
  // regardless of case.
  for (const std::string& text : {link, code, "  " + code + "\n", "\t" + link + " ", "KIVORA://join/room_1-A/" +
                                  inv.Token + "/" + kHost, "\u00a0" + code + "\u3000"}) {
    SCOPED_TRACE(text);
    auto c = Parse(text);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->RoomID, "room_1-A");
    EXPECT_EQ(c->Token, inv.Token);
    EXPECT_EQ(c->HostID, kHost);
  }
  auto pc = ParseCode(code);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(pc->Token, inv.Token);
}

TEST(Invite, ParseRefusesEverythingElse) {
  const std::string host = kHost;
  const std::string room64(64, 'r'), room65(65, 'r');
  struct Case {
    std::string text;
    bool ok;
  };
  // Room IDs may be at most 64 characters in either form. Escapes are decoded before the path is
  // split, so %2F acts as a slash and creates a fourth part, and a malformed escape fails. Empty
  // outer segments are dropped, but an empty middle part or a dot in the token is refused.
  const Case cases[] = {
      {"kivora://join/" + room64 + "/tok/" + host, true},
      {"kivora://join/" + room65 + "/tok/" + host, false},
      {room64 + "/tok/" + host, true},
      {room65 + "/tok/" + host, false},
      {"kivora://join//room/tok/" + host + "/", true},    // outer slashes are dropped
      {"kivora://join/ro%6Fm/tok/" + host, true},          // escapes are decoded first
      {"Kivora://join/room/tok/" + host, true},
      {"kivora://join/room/tok/" + host + "?x=1", false},  // query
      {"kivora://join/room/tok/" + host + "?", false},
      {"kivora://join/room/tok/" + host + "#top", false},  // fragment
      {"kivora://join/room/tok/" + host + "#", false},
      {"kivora://room/room/tok/" + host, false},           // host part not "join"
      {"kivora://JOIN/room/tok/" + host, false},
      {"kivora://x@join/room/tok/" + host, false},
      {"kivora://join:80/room/tok/" + host, false},
      {"kivora:join/room/tok/" + host, false},
      {"https://join/room/tok/" + host, false},
      {"kivora://join/room/tok/" + host + "/extra", false},
      {"kivora://join/room/" + host, false},
      {"kivora://join/ro%2Fom/tok/" + host, false},        // an escaped slash splits
      {"kivora://join/ro%zzm/tok/" + host, false},
      {"room/tok/" + host + "/x", false},                  // fourth part
      {"room/" + host, false},
      {"room//" + host, false},
      {"room/to.k/" + host, false},
      {"room/tok/kzdv-vj2u-mndu-yauf-35o3-6k6k-w462-mujv", false},  // lower-case person ID
      {"room/tok/KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(kErrInvalid));
      // The text is the same whichever part was wrong.
      EXPECT_EQ(r.error().Text(), "invite: geçersiz davet");
    }
  }
  // ParseCode accepts only the bare code, not a link.
  EXPECT_FALSE(ParseCode("kivora://join/room/tok/" + host).ok());
}

TEST(Invite, RedeemOnceUntilExpiryInclusive) {
  const std::string p1 = kHost, p2 = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";
  {
    Invite inv = New("room", "learner", 1h, kT0);
    // Expiry is inclusive: redeeming exactly at ExpiresAt succeeds, while the next block shows
    // that one nanosecond later fails.
    EXPECT_TRUE(inv.Redeem(inv.Token, p1, kT0 + 1h).ok());  // exactly at ExpiresAt
    EXPECT_EQ(inv.UsedBy, p1);
    // Once used, the invite refuses everyone, including its first user.
    EXPECT_TRUE(inv.Redeem(inv.Token, p1, kT0).Is(kErrInvalid));  // same person again
    EXPECT_TRUE(inv.Redeem(inv.Token, p2, kT0).Is(kErrInvalid));  // someone else
    EXPECT_EQ(inv.UsedBy, p1);
  }
  {
    Invite inv = New("room", "learner", 1h, kT0);
    EXPECT_TRUE(inv.Redeem(inv.Token, p1, kT0 + 1h + 1ns).Is(kErrInvalid));
    EXPECT_TRUE(inv.UsedBy.empty());
  }
  {
    Invite inv = New("room", "learner", 1h, kT0);
    std::string wrong = inv.Token;
    // Changes only the last character, so the token has the right length but the wrong value.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    for (const std::string& tok : {wrong, inv.Token.substr(1), inv.Token + "a", std::string()}) {
      EXPECT_TRUE(inv.Redeem(tok, p1, kT0).Is(kErrInvalid)) << tok;
    }
    // A redeemer must be named, or the invite would stay open for everyone.
    EXPECT_TRUE(inv.Redeem(inv.Token, "", kT0).Is(kErrInvalid));
    EXPECT_TRUE(inv.UsedBy.empty());
    // The refused attempts left UsedBy empty, so a named person with the right token can still
    // redeem the invite.
    EXPECT_TRUE(inv.Redeem(inv.Token, p2, kT0).ok());
  }
}

}  // namespace
}  // namespace kivora::invite
