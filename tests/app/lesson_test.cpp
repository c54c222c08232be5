// Whole lessons without a window: every member is a core_agent process (a real
// Core with its own data directory, real WebRTC connections), our relay server
// runs as another process, and the tests publish interface commands on each
// Core's bus and read what the buses publish.
#include "app/lesson.h"

namespace kivora::app {
namespace {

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
