// Whole lessons without a window: every member is a core_agent process (a real
// Core with its own data directory, real WebRTC connections), our relay server
// runs as another process, and the tests publish interface commands on each
// Core's bus and read what the buses publish.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/invite/invite.h"
#include "net/netsync/harness.h"
#include "testutil.h"

namespace kivora::app {
namespace {

using namespace std::chrono_literals;
using netsynctest::Proc;

// Generous: up to seven sanitised processes share two cores.
constexpr auto kJoinWait = 90s;
constexpr auto kWait = 30s;
// A killed member is noticed only when its connection times out.
constexpr auto kLostWait = 60s;

struct Member {
  std::unique_ptr<Proc> p;
  std::string id;
  std::filesystem::path dir;
  Proc* operator->() const { return p.get(); }
};

class Lesson : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Proc>(
        std::vector<std::string>{"relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", (tmp_.path() / "relay").string()},
        std::vector<std::string>{}, tmp_.path() / "relay.err");
    auto w = relay_->Words("relay ", kWait);
    ASSERT_EQ(w.size(), 3u) << relay_->Dump();
    relayURL_ = "http://127.0.0.1:" + w[1];
  }

  void TearDown() override {
    members_.clear();
    relay_.reset();
    for (const auto& u : Proc::TakeUnclean()) ADD_FAILURE() << "an agent did not end cleanly:\n" << u;
  }

  // A member with its own data directory (kept between starts of one name).
  Member& Start(const std::string& name, bool withRelay = true) {
    auto dir = tmp_.path() / name;
    std::vector<std::string> args{"--dir", dir.string(), "--name", name};
    if (withRelay) args.insert(args.end(), {"--relay", relayURL_});
    auto err = tmp_.path() / (name + "-" + std::to_string(++started_) + ".err");
    members_.push_back(std::make_unique<Member>(
        Member{std::make_unique<Proc>(args, std::vector<std::string>{}, err, CORE_AGENT), "", dir}));
    Member& m = *members_.back();
    auto w = m->Words("ready ", kWait);
    EXPECT_EQ(w.size(), 2u) << m->Dump();
    if (w.size() == 2) m.id = w[1];
    return m;
  }

  // Starts the lesson and waits until the room is open for joiners.
  void Host(Member& h, const std::string& opt = "lecture") {
    h->Send("cmd ui.lesson.start " + room_ + " " + opt);
    ASSERT_TRUE(h->Wait("net waiting", kWait)) << h->Dump();
  }

  std::string Invite(Member& h) {
    auto w = h->Ask("cmd ui.invite", "invite ");
    EXPECT_EQ(w.size(), 4u) << h->Dump();
    if (w.size() != 4) return "";
    // No clipboard on this machine: the link is shown, not copied.
    EXPECT_EQ(w[2], "0");
    return w[1];
  }

  // Joins with a fresh invite; true once the lesson screen opened and the host
  // has seen the learner arrive.
  bool Join(Member& h, Member& m) {
    std::string link = Invite(h);
    const size_t ups = h->Count("peer " + m.id + " 1");
    m->Send("cmd ui.join " + link);
    auto w = m->Words("enter ", kJoinWait);
    if (w.size() != 4) {
      ADD_FAILURE() << m->Dump();
      return false;
    }
    EXPECT_EQ(w[1], h.id);
    EXPECT_EQ(w[2], "learner");
    if (!h->Wait("peer " + m.id + " 1", kWait, ups + 1)) {
      ADD_FAILURE() << "the host never saw " << m.id << " arrive\n" << h->Dump();
      return false;
    }
    return true;
  }

  // The request's ID from the "authz" event that matches `kind cap` and `subject`.
  static std::string RequestID(Member& m, const std::string& kind, const std::string& cap, const std::string& subject,
                               size_t nth = 1) {
    for (int i = 0; i < 300; ++i) {
      size_t seen = 0;
      for (const auto& l : m->All("authz " + kind + " ")) {
        auto w = netsynctest::Split(l.text);
        if (w.size() >= 8 && w[3] == cap && w[7] == subject && ++seen == nth) return w[2];
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  static size_t Count(Member& m, const std::string& kind, const std::string& from, const std::string& obj) {
    size_t n = 0;
    for (const auto& l : m->All("op " + kind + " " + from + " ")) {
      auto w = netsynctest::Split(l.text);
      n += w.size() >= 5 && w[4] == obj;
    }
    return n;
  }
  // Waits until `m` shows the operation.
  static bool WaitOp(Member& m, const std::string& kind, const std::string& from, const std::string& obj,
                     std::chrono::milliseconds limit = kWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(m, kind, from, obj) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Proc> relay_;
  std::string relayURL_;
  std::vector<std::unique_ptr<Member>> members_;
  const std::string room_ = invite::NewRoomID();
  int started_ = 0;
};

TEST_F(Lesson, Lecture) {
  Member& h = Start("host");
  Host(h);
  Member& a = Start("ali");
  Member& b = Start("berk");
  Member& c = Start("cem");
  for (Member* m : {&a, &b, &c}) ASSERT_TRUE(Join(h, *m));

  // Everyone is welcomed with the lecture policy (drawing by grant) and sees the whole room.
  for (Member* m : {&a, &b, &c}) {
    auto w = (*m)->Words("welcome ", kWait);
    ASSERT_EQ(w.size(), 4u) << (*m)->Dump();
    EXPECT_EQ(w[1], h.id);
    EXPECT_EQ(w[2], "2");
    EXPECT_EQ(w[3], "host");
    EXPECT_TRUE((*m)->WaitContaining("roster " + h.id + " ", kWait));
  }
  for (Member* m : {&a, &b, &c}) {
    bool all = false;
    for (int i = 0; i < 300 && !all; ++i) {
      for (const auto& l : (*m)->All("roster ")) {
        auto w = netsynctest::Split(l.text);
        all = all || (w.size() == 5 && w[1] == h.id);
      }
      if (!all) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(all) << (*m)->Dump();
  }
  // An invitation is good for one person only: a second joiner with it hears
  // nothing and gives up (checked at the end, the lesson goes on meanwhile).
  Member& e = Start("ece");
  {
    std::string link = Invite(h);
    Member& d = Start("deniz");
    d->Send("cmd ui.join " + link);
    ASSERT_TRUE(d->Wait("enter ", kJoinWait)) << d->Dump();
    e->Send("cmd ui.join " + link);
    d->Send("cmd ui.lesson.end");
    ASSERT_TRUE(h->Wait("peer " + d.id + " 0 left", kWait)) << h->Dump();
  }

  // The host draws; every learner shows the same operation.
  h->Send("add p0 h1 educator");
  for (Member* m : {&a, &b, &c}) EXPECT_TRUE(WaitOp(*m, "add", h.id, "h1")) << (*m)->Dump();

  // Without a grant a learner's stroke stays its own.
  a->Send("add p0 a1 learner");
  h->Send("add p0 h2 educator");
  for (Member* m : {&a, &b, &c}) ASSERT_TRUE(WaitOp(*m, "add", h.id, "h2"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Count(h, "add", a.id, "a1"), 0u) << h->Dump();
  EXPECT_EQ(Count(b, "add", a.id, "a1"), 0u);

  // The learner asks to draw; once the host approves, what it drew replicates.
  a->Send("cmd ui.request board.draw");
  std::string req = RequestID(h, "request", "board.draw", a.id);
  ASSERT_FALSE(req.empty()) << h->Dump();
  EXPECT_TRUE(a->WaitContaining("authz request " + req, kWait)) << a->Dump();
  h->Send("answer approve " + req);
  ASSERT_TRUE(a->WaitContaining("authz approve " + req + " board.draw active", kWait)) << a->Dump();
  a->Send("add p0 a2 learner");
  for (Member* m : {&h, &b, &c}) EXPECT_TRUE(WaitOp(*m, "add", a.id, "a2")) << (*m)->Dump();
  EXPECT_TRUE(WaitOp(h, "add", a.id, "a1")) << "the dropped stroke is resent once drawing is allowed\n" << h->Dump();

  // Sent back from the board, its later strokes are refused.
  h->Send("cmd ui.board.kick " + a.id);
  ASSERT_TRUE(a->WaitContaining("authz revoke " + req, kWait)) << a->Dump();
  a->Send("add p0 a3 learner");
  h->Send("add p0 h3 educator");
  ASSERT_TRUE(WaitOp(a, "add", h.id, "h3"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Count(h, "add", a.id, "a3"), 0u) << h->Dump();

  // Called to the board, a learner drawing on a page the host is not on has
  // its object withdrawn everywhere.
  h->Send("cmd ui.board.invite " + b.id);
  std::string call = RequestID(b, "request", "board.draw", b.id);
  ASSERT_FALSE(call.empty()) << b->Dump();
  b->Send("answer approve " + call);
  ASSERT_TRUE(h->WaitContaining("authz approve " + call + " board.draw active", kWait)) << h->Dump();
  h->Send("aware p0");
  ASSERT_TRUE(b->WaitContaining("aware " + h.id + " p0", kWait)) << b->Dump();
  b->Send("add p7 b1 learner");
  EXPECT_TRUE(WaitOp(b, "delete", b.id, "b1")) << b->Dump();
  b->Send("add p0 b2 learner");
  EXPECT_TRUE(WaitOp(h, "add", b.id, "b2")) << h->Dump();
  EXPECT_TRUE(WaitOp(c, "add", b.id, "b2")) << c->Dump();
  EXPECT_EQ(Count(h, "add", b.id, "b1") > 0, Count(h, "delete", b.id, "b1") > 0)
      << "the host never keeps the refused object\n" << h->Dump();

  // Undo on the host replicates.
  h->Send("cmd ui.undo p0");
  for (Member* m : {&a, &b, &c}) EXPECT_TRUE(WaitOp(*m, "delete", h.id, "h3")) << (*m)->Dump();

  // One learner leaves, another's program dies.
  c->Send("cmd ui.lesson.end");
  EXPECT_TRUE(h->Wait("peer " + c.id + " 0 left", kWait)) << h->Dump();
  b->Kill();
  EXPECT_TRUE(h->Wait("peer " + b.id + " 0 lost", kLostWait)) << h->Dump();

  auto w = e->Words("join ", kJoinWait);
  ASSERT_EQ(w.size(), 2u) << e->Dump();
  EXPECT_EQ(w[1], "lobby.join_failed");
  EXPECT_EQ(e->Count("enter "), 0u);

  // The host ends the lesson.
  h->Send("cmd ui.lesson.end");
  EXPECT_TRUE(a->Wait("peer " + h.id + " 0 ended", kWait)) << a->Dump();
  EXPECT_TRUE(a->Wait("net ended", kWait)) << a->Dump();
}

TEST_F(Lesson, FreeLessonLearnersDrawAtOnce) {
  Member& h = Start("host");
  Host(h, "free");
  Member& a = Start("ali");
  ASSERT_TRUE(Join(h, a));
  auto w = a->Words("welcome ", kWait);
  ASSERT_EQ(w.size(), 4u) << a->Dump();
  EXPECT_EQ(w[2], "1");
  a->Send("add p0 a1 learner");
  EXPECT_TRUE(WaitOp(h, "add", a.id, "a1")) << h->Dump();
}

TEST_F(Lesson, RestartedHostReloadsTheBoard) {
  {
    Member& h = Start("host");
    Host(h);
    h->Send("add p0 h1 educator");
    h->Send("add p0 h2 educator");
    h->Send("del p0 h1 educator");
    // The store writes in order; the lesson's end is queued after the frames.
    h->Send("cmd ui.lesson.end");
    ASSERT_TRUE(h->Wait("op delete " + h.id, kWait));
    members_.clear();
  }
  Member& h = Start("host");
  h->Send("cmd ui.lesson.start " + room_ + " lecture");
  EXPECT_TRUE(WaitOp(h, "add", h.id, "h2")) << h->Dump();
  // Replayed operations are shown, never fed back into the board as new changes.
  auto l = h->Wait("op add " + h.id + " p0 h2", kWait);
  ASSERT_TRUE(l);
  EXPECT_NE(l->text.find(" 1 "), std::string::npos) << l->text;
  ASSERT_TRUE(h->Wait("net waiting", kWait)) << h->Dump();
  Member& a = Start("ali");
  ASSERT_TRUE(Join(h, a));
  EXPECT_TRUE(WaitOp(a, "add", h.id, "h2")) << a->Dump();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Count(a, "add", h.id, "h1") > 0 && Count(a, "delete", h.id, "h1") == 0) << a->Dump();
}

TEST_F(Lesson, WithoutSignallingTheLessonRunsOffline) {
  Member& h = Start("host", false);
  h->Send("cmd ui.lesson.start " + room_ + " lecture");
  EXPECT_TRUE(h->Wait("net offline", kWait)) << h->Dump();
  EXPECT_EQ(h->Count("net connecting"), 0u);
  auto w = h->Ask("cmd ui.invite", "invite ");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3], "lobby.no_relay");
  Member& a = Start("ali", false);
  w = a->Ask("cmd ui.join kivora://join/x/y/z", "join ");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "lobby.no_relay");
}

TEST_F(Lesson, LockedRoomTurnsNewJoinersAway) {
  Member& h = Start("host");
  Host(h);
  std::string link = Invite(h);
  auto w = h->Ask("cmd ui.room.lock 1", "lock ");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "1");
  Member& a = Start("ali");
  a->Send("cmd ui.join " + link);
  w = a->Words("join ", kJoinWait);
  ASSERT_EQ(w.size(), 2u) << a->Dump();
  EXPECT_EQ(w[1], "lobby.room_locked");
  EXPECT_TRUE(a->WaitContaining("katılma başarısız", kWait));
}

}  // namespace
}  // namespace kivora::app
