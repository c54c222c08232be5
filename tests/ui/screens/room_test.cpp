/*
 * Checks that a RoomScreen takes missing config values from its shared Context and folds Welcome,
 * Roster, PeerInfo, NetStatus and RoomLock events into its visible state. On a press inside the
 * leave rectangle it must return a new Lobby built from the saved name and memo, and publish
 * exactly one ui.lesson.end command on the UI topic.
 */
#include "ui/screens/room.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/screens/lobby.h"

namespace kivora::ui::screens {
namespace {

TEST(RoomScreen, ShowsTheRoomAsTheBusReportsItAndLeaves) {
  i18n::SetLang("en");
  auto bus = std::make_shared<Bus>();
  std::vector<msg::Command> sent;
  // Collects each msg::Command published on the UI topic, so the test can check that nothing is
  // sent until leave is pressed; other payload types fail the any_cast and are ignored.
  bus->Subscribe(kTopicUI, [&](const std::any& v) {
    if (const auto* c = std::any_cast<msg::Command>(&v)) sent.push_back(*c);
  });
  auto ctx = std::make_shared<Context>();
  ctx->Bus = bus;
  ctx->Me = "ME";
  ctx->SavedName = "Ada";
  ctx->SavedMemo = "plan";
  msg::LessonConfig cfg;
  cfg.Role = "learner";
  cfg.Names = {{"HOST", "Grace"}};
  RoomScreen room(ctx, cfg);
  EXPECT_EQ(room.Config().Me, "ME");  // filled in from the context
  ASSERT_EQ(room.People().size(), 2u);
  EXPECT_EQ(room.People()[0].Name, "Ada");

  room.OnEvent(msg::Welcome{authz::FreeLesson(), "HOST", "Grace"});
  room.OnEvent(msg::Roster{{{"HOST", "Grace", true, ""}, {"P1", "Lin", true, ""}}});
  room.OnEvent(msg::PeerInfo{"P1", "", false, "left"});  // keeps the known name
  room.OnEvent(msg::NetStatus{"relay", 0});
  room.OnEvent(msg::RoomLock{true});
  EXPECT_EQ(room.Config().Policy, authz::FreeLesson());
  EXPECT_EQ(room.Config().HostID, "HOST");
  EXPECT_EQ(room.Net(), "relay");
  EXPECT_TRUE(room.Locked());
  // HOST matches an entry already listed, so only P1 adds a third person; the later PeerInfo with
  // an empty name leaves 'Lin' in place and marks it down with the reason 'left'.
  ASSERT_EQ(room.People().size(), 3u);
  EXPECT_EQ(room.People()[2].Name, "Lin");
  EXPECT_FALSE(room.People()[2].Up);
  EXPECT_EQ(room.People()[2].Gone, "left");

  render::Input in;
  in.W = 1280;
  in.H = 800;
  // A frame without a press keeps the same screen and publishes no command.
  EXPECT_EQ(room.Update(in, 0.016), nullptr);
  EXPECT_TRUE(sent.empty());
  const auto leave = RoomScreen::LeaveRect(1280, 800);
  // The press lands five pixels inside the leave rectangle, computed for the same 1280 by 800 size
  // that the frame reports.
  in.MouseX = leave.X + 5;
  in.MouseY = leave.Y + 5;
  in.Down = true;
  auto next = room.Update(in, 0.016);
  auto* lobby = dynamic_cast<Lobby*>(next.get());
  ASSERT_NE(lobby, nullptr);
  EXPECT_EQ(lobby->Name(), "Ada");  // a fresh lobby with the saved values
  EXPECT_EQ(lobby->Memo(), "plan");
  EXPECT_EQ(lobby->Kind(), "lecture");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, "ui.lesson.end");
}

}  // namespace
}  // namespace kivora::ui::screens
