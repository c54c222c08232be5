/*
 * Tests the authorization layer: the default mode for each role, host flag, capability and policy;
 * the Manager's request lifecycle under a fixed clock; raised hands and giving the floor; and JSON
 * round trips of policies, requests and the welcome and authz bodies. ManagerTest hands the
 * Manager a clock that reads now_, so times such as ActiveAt and ExpiresAt are checked exactly.
 * Tick takes its own time argument, so expiry and timeout can be tested without moving now_.
 */
#include "authz/authz.h"

#include <gtest/gtest.h>

namespace kivora::authz {
namespace {

using namespace std::chrono_literals;

// Member IDs for the host, for the learner who asks or is asked, and for a third member who is
// neither.
const std::string kHost = "HOST";
const std::string kP = "PART";
const std::string kQ = "OTHER";

class ManagerTest : public ::testing::Test {
 protected:
  // now_ is declared before m_ because members are initialised in declaration order. The lambda
  // reads now_ when it is called, not when it is built.
  TimePoint now_ = TimePoint(1'700'000'000s);
  Manager m_{[this] { return now_; }};
};

// Each row gives role, host flag, capability, policy and the expected mode. A learner who is the
// host gets the host's modes, and an unknown role gets kNever.
TEST(DefaultMode, Table) {
  struct Case {
    std::string role;
    bool host;
    std::string cap;
    Policy policy;
    Mode want;
  };
  const Case cases[] = {
      {"learner", true, "mic", Lecture(), Mode::kAlways},
      {"learner", true, "screen.view", Lecture(), Mode::kByGrantAlways},
      {"learner", true, "control.remote", Lecture(), Mode::kByGrantAlways},
      {"learner", true, "host.transfer", Lecture(), Mode::kAlways},
      {"learner", false, "mic", Lecture(), Mode::kByGrant},
      {"learner", false, "mic", FreeLesson(), Mode::kAlways},
      {"learner", false, "board.draw", FreeLesson(), Mode::kAlways},
      {"learner", false, "screen.share", FreeLesson(), Mode::kByGrant},
      {"learner", false, "hand.raise", Lecture(), Mode::kAlways},
      {"learner", false, "record", FreeLesson(), Mode::kNever},
      {"educator", false, "grant", Lecture(), Mode::kNever},
      {"assistant", false, "board.page", Lecture(), Mode::kByGrant},
      {"owner", false, "screen.view", Lecture(), Mode::kByGrantAlways},
      {"owner", false, "mic", Lecture(), Mode::kAlways},
      {"observer", false, "chat", Lecture(), Mode::kByGrant},
      {"observer", false, "mic", FreeLesson(), Mode::kNever},
      {"stranger", false, "chat", FreeLesson(), Mode::kNever},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultMode(c.role, c.host, c.cap, c.policy), c.want) << c.role << " " << c.host << " " << c.cap;
  }
  Policy no_chat = Lecture();
  // Switching LearnerChat off makes learner chat kNever under Lecture.
  no_chat.LearnerChat = false;
  EXPECT_EQ(DefaultMode("learner", false, "chat", no_chat), Mode::kNever);
}

TEST_F(ManagerTest, GrantLifecycleUnderLecture) {
  EXPECT_FALSE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  // The arguments are cap, from, to, subject, duration and note. A zero duration leaves ExpiresAt
  // at kZeroTime, so the grant has no expiry, as checked below.
  Request r = m_.NewRequest("mic", kP, kHost, kP, 0ns, "");
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.ID.size(), 26u);
  EXPECT_FALSE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  auto a = m_.ApproveAs(r.ID, kHost, 0ns);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->State, "active");
  EXPECT_EQ(a->ActiveAt, now_);
  EXPECT_EQ(a->ExpiresAt, kZeroTime);
  EXPECT_TRUE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  EXPECT_FALSE(m_.Allowed("learner", false, kQ, "mic", Lecture()));
  // After the revoke, approving the same ID again is refused with kErrTransition instead of
  // reactivating the grant.
  auto ev = m_.RevokeSubject(kP, "mic");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "revoke");
  EXPECT_FALSE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  EXPECT_TRUE(m_.ApproveAs(r.ID, kHost, 0ns).error().Is(kErrTransition));
}

TEST_F(ManagerTest, AnswerErrors) {
  // A board call goes from the host to P, so only P may answer it. An unknown ID gives
  // kErrNoRequest whether or not the answerer is named.
  Request r = m_.NewRequest("board.draw", kHost, kP, kP, 0ns, "board.call");
  EXPECT_TRUE(m_.ApproveAs(r.ID, kQ, 0ns).error().Is(kErrNotAddressee));
  EXPECT_TRUE(m_.RejectAs(r.ID, kQ).error().Is(kErrNotAddressee));
  EXPECT_TRUE(m_.ApproveAs("nope", kP, 0ns).error().Is(kErrNoRequest));
  EXPECT_TRUE(m_.Approve("nope", 0ns).error().Is(kErrNoRequest));
  EXPECT_EQ(m_.Get(r.ID)->State, "pending");
  auto rej = m_.RejectAs(r.ID, kP);
  ASSERT_TRUE(rej.ok());
  EXPECT_EQ(rej->State, "rejected");
  EXPECT_TRUE(m_.RejectAs(r.ID, kP).error().Is(kErrTransition));
  EXPECT_EQ(m_.Get(r.ID)->State, "rejected");
}

TEST_F(ManagerTest, TimeoutAndExpiry) {
  Request pend = m_.NewRequest("cam", kP, kHost, kP, 0ns, "");
  Request grant = m_.NewRequest("mic", kP, kHost, kP, 0ns, "");
  ASSERT_TRUE(m_.Approve(grant.ID, 10min).ok());
  EXPECT_EQ(m_.Get(grant.ID)->ExpiresAt, now_ + 10min);
  // Both requests are created at now_. At +60 s nothing happens; at +61 s only the pending one
  // times out. The approved one expires only after now_ + 10 min, so a Tick at exactly that time
  // keeps it and one at +1 s ends it.
  EXPECT_TRUE(m_.Tick(now_ + 60s).empty());  // exactly 60 s is not older than 60 s
  auto ev = m_.Tick(now_ + 61s);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "timeout");
  EXPECT_EQ(ev[0].Req.ID, pend.ID);
  EXPECT_TRUE(m_.Approve(pend.ID, 0ns).error().Is(kErrTransition));
  EXPECT_TRUE(m_.Tick(now_ + 10min).empty());
  EXPECT_TRUE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  ev = m_.Tick(now_ + 10min + 1s);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "expire");
  EXPECT_FALSE(m_.Allowed("learner", false, kP, "mic", Lecture()));
  EXPECT_TRUE(m_.Tick(now_ + 1h).empty());  // final states stay final
}

TEST_F(ManagerTest, HandsAndFloor) {
  m_.NewRequest("hand.raise", kP, kHost, kP, 0ns, "");
  m_.NewRequest("hand.raise", kQ, kHost, kQ, 0ns, "");
  EXPECT_EQ(m_.Hands(), (std::vector<std::string>{kP, kQ}));
  // Giving the floor lowers P's hand and creates an already active mic grant from P to the host. P
  // is then allowed without any answer.
  Request floor = m_.GiveFloorTo(kP, kHost, 0ns);
  EXPECT_EQ(floor.State, "active");
  EXPECT_EQ(floor.Cap, "mic");
  EXPECT_EQ(floor.Note, "söz verildi");
  EXPECT_EQ(floor.From, kP);
  EXPECT_EQ(floor.To, kHost);
  EXPECT_EQ(m_.Hands(), (std::vector<std::string>{kQ}));
  m_.LowerHand(kQ);
  EXPECT_TRUE(m_.Hands().empty());
  EXPECT_TRUE(m_.Allowed("learner", false, kP, "mic", Lecture()));
}

TEST_F(ManagerTest, CancelOnlyByTheAddressee) {
  // The host's Approve does not make the host the addressee for CancelAs. Only the request's To
  // member may cancel, and only before a final state.
  Request asked = m_.NewRequest("board.draw", kP, kHost, kP, 0ns, "");
  ASSERT_TRUE(m_.Approve(asked.ID, 0ns).ok());
  EXPECT_FALSE(m_.CancelAs(asked.ID, kP).has_value());  // addressed to the host
  Request call = m_.NewRequest("board.draw", kHost, kP, kP, 0ns, "board.call");
  ASSERT_TRUE(m_.ApproveAs(call.ID, kP, 0ns).ok());
  auto c = m_.CancelAs(call.ID, kP);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->State, "cancelled");
  EXPECT_FALSE(m_.CancelAs(call.ID, kP).has_value());  // already final
  EXPECT_FALSE(m_.CancelAs("nope", kP).has_value());
}

TEST(AuthzJson, PolicyAndRequestRoundTrip) {
  // Modes are written as numbers, and the field order is fixed, so the text can be compared whole.
  EXPECT_EQ(PolicyToJson(Lecture()),
            R"({"Name":"Anlatım","LearnerMic":2,"LearnerCam":2,"LearnerDraw":2,"LearnerChat":true,"Breakout":false})");
  EXPECT_EQ(*PolicyFromJson(PolicyToJson(FreeLesson())), FreeLesson());
  Request r;
  r.ID = "abc";
  r.Cap = "mic";
  r.From = "A";
  r.To = "B";
  r.Subject = "A";
  r.Duration = 10min;
  r.State = "active";
  r.CreatedAt = TimePoint(1'700'000'000'500'000'000ns);
  r.ActiveAt = TimePoint(1'700'000'001s);
  r.Note = "x";
  std::string text = RequestToJson(r);
  // Duration is in nanoseconds (10 min = 600000000000). Times are UTC with trailing zero fractions
  // dropped, so half a second shows as ".5". A zero time is written as year one.
  EXPECT_EQ(text, R"({"ID":"abc","Cap":"mic","From":"A","To":"B","Subject":"A","Duration":600000000000,)"
                  R"("State":"active","CreatedAt":"2023-11-14T22:13:20.5Z","ActiveAt":"2023-11-14T22:13:21Z",)"
                  R"("ExpiresAt":"0001-01-01T00:00:00Z","Note":"x"})");
  EXPECT_EQ(*RequestFromJson(text), r);
  // LearnerMic has to be an integer from 0 to 255, so -1 and 256 are both refused, as is a wrongly
  // typed field or broken JSON.
  for (const char* bad : {R"({"LearnerMic":-1})", R"({"LearnerMic":256})", R"({"Name":1})", "[]", "{"}) {
    EXPECT_FALSE(PolicyFromJson(bad).ok()) << bad;
  }
  for (const char* bad : {R"({"Duration":1.5})", R"({"CreatedAt":"x"})", R"({"ID":[]})"}) {
    EXPECT_FALSE(RequestFromJson(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kivora::authz

#include "authz/bodies.h"

namespace kivora::authz {
namespace {

TEST(Bodies, WelcomeAndAuthzRoundTrip) {
  WelcomeBody w{FreeLesson(), "Ayşe <Hoca>"};
  EXPECT_EQ(w.Json(), R"({"policy":{"Name":"Serbest ders","LearnerMic":1,"LearnerCam":1,"LearnerDraw":1,)"
                      R"("LearnerChat":true,"Breakout":false},"host_name":"Ayşe \u003cHoca\u003e"})");
  auto back = WelcomeBody::Parse(w.Json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Policy, FreeLesson());
  EXPECT_EQ(back->HostName, "Ayşe <Hoca>");

  Request r;
  r.ID = "id";
  r.Cap = "mic";
  r.State = "active";
  AuthzBody a{"approve", r};
  auto ab = AuthzBody::Parse(a.Json());
  ASSERT_TRUE(ab.ok());
  EXPECT_EQ(ab->Kind, "approve");
  EXPECT_EQ(ab->Req, r);
  // A row passes when either parser rejects it, since each bad input targets only one body kind.
  for (const char* bad : {"[]", R"({"kind":1})", R"({"req":{"Duration":"x"}})", R"({"policy":{"LearnerMic":-1}})"}) {
    EXPECT_FALSE(AuthzBody::Parse(bad).ok() && WelcomeBody::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kivora::authz
