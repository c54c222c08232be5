/*
 * Drives the lobby screen through `Rig`. `Rig` subscribes a recorder to `kTopicUI` on a real `Bus`
 * and fills a `Context` with a fixed identity, saved name and memo, a switchable paste function
 * and a fixed clock. It then feeds the lobby one synthetic `Input` per tick. Tests click layout
 * rectangles, type text and press keys, then read the recorded `msg::Command`s, the lobby's
 * accessors and any `Screen` that `Update` returns. `OnEvent` injects network messages, so the
 * tests can cover buffering before and after a lesson starts.
 */
#include "ui/screens/lobby.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "net/invite/invite.h"
#include "ui/render/cairo_renderer.h"
#include "ui/screens/room.h"

namespace kivora::ui::screens {
namespace {

using render::Input;
using render::Rect;

const std::string kCode = "abcdefghijklmnopqrstuvwxyz/tok3n/AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";

// A lobby on a real bus, with a recorder subscribed to the interface's topic.
struct Rig {
  // A real bus, so commands reach the recorder the way they would in the app.
  std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  // Every `msg::Command` published on `kTopicUI`, in order. Other payloads fail the pointer
  // `any_cast` and are ignored.
  std::vector<msg::Command> sent;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  std::unique_ptr<Lobby> lobby;
  // The layout matches the 1280×800 size set in `Blank`. Clicks aim at the centres of these
  // rectangles.
  LobbyLayout L = LayoutLobby(1280, 800);
  std::string clipboard;
  // When false, `Paste` returns an error instead of `clipboard`.
  bool clipboardWorks = true;

  explicit Rig(std::string name = "Ada", std::string memo = "") {
    // The language is process-wide state, and one test switches it to "tr", so each rig resets it.
    i18n::SetLang("en");
    bus->Subscribe(kTopicUI, [this](const std::any& v) {
      if (const auto* c = std::any_cast<msg::Command>(&v)) sent.push_back(*c);
    });
    ctx->Bus = bus;
    ctx->Me = "MEME-MEME-MEME-MEME-MEME-MEME-MEME-MEME";
    ctx->SavedName = std::move(name);
    ctx->SavedMemo = std::move(memo);
    ctx->Paste = [this]() -> Result<std::string> {
      if (!clipboardWorks) return Error::New("no clipboard");
      return clipboard;
    };
    // The fields are year, month, day, weekday (0 = Sunday), hour and minute. This is 2024-03-05,
    // a Tuesday, 09:05.
    ctx->Clock = [] { return LocalTime{2024, 3, 5, 2, 9, 5}; };
    // The lobby is built last so it sees the fully filled `Context`.
    lobby = std::make_unique<Lobby>(ctx);
  }
  static Input Blank() {
    Input in;
    in.W = 1280;
    in.H = 800;
    // The mouse rests at (1,1) with no button state; W and H match `L`.
    in.MouseX = in.MouseY = 1;
    return in;
  }
  std::unique_ptr<Screen> Click(const Rect& r) {
    Input in = Blank();
    in.MouseX = r.X + r.W / 2;
    in.MouseY = r.Y + r.H / 2;
    // A press tick sets both Down and Held.
    in.Down = in.Held = true;
    auto next = lobby->Update(in, 1.0 / 60);
    Input up = Blank();
    up.MouseX = in.MouseX;
    up.MouseY = in.MouseY;
    up.Up = true;
    // The release is only sent if the press did not already hand over a screen. The first non-null
    // screen is returned.
    if (!next) next = lobby->Update(up, 1.0 / 60);
    return next;
  }
  std::unique_ptr<Screen> Type(const std::string& text) {
    Input in = Blank();
    in.Text = text;
    return lobby->Update(in, 1.0 / 60);
  }
  std::unique_ptr<Screen> Key(const std::string& key) {
    Input in = Blank();
    in.Keys = {key};
    return lobby->Update(in, 1.0 / 60);
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& c : sent) out.push_back(c.Kind);
    return out;
  }
};

// The name is capped at 40 characters, keeps no control characters, and is published once when
// committed.
TEST(Lobby, NameIsLimitedSanitisedAndPublishedOnlyWhenChanged) {
  Rig rig("");
  rig.Click(rig.L.Name);
  EXPECT_TRUE(rig.lobby->NameEditing());
  rig.Type(std::string(41, 'a'));
  EXPECT_EQ(rig.lobby->Name(), std::string(40, 'a'));
  rig.Key("Backspace");
  rig.Key("Backspace");
  // 38 'a's plus " ş" makes 40 characters but 41 bytes, since "ş" is two bytes in UTF-8. So the
  // limit counts characters, and "x" is dropped.
  rig.Type("\x01\x7f şx");  // control characters are not typed; the limit stops "x"
  EXPECT_EQ(rig.lobby->Name(), std::string(38, 'a') + " ş");
  rig.Key("Backspace");  // removes the whole character
  EXPECT_EQ(rig.lobby->Name(), std::string(38, 'a') + " ");
  rig.Key("Enter");
  EXPECT_FALSE(rig.lobby->NameEditing());
  // Committing trims the trailing space, leaving 38 'a's. That trimmed text is what gets sent and
  // stored.
  EXPECT_EQ(rig.lobby->Name(), std::string(38, 'a'));
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].Kind, "ui.name");
  EXPECT_EQ(rig.sent[0].Arg, std::string(38, 'a'));
  EXPECT_EQ(rig.ctx->SavedName, std::string(38, 'a'));

  // Saving the same name again (Escape, a click elsewhere) sends nothing.
  rig.Click(rig.L.Name);
  // Escape and a click on the clock card both commit the unchanged name, so no second `ui.name`
  // goes out.
  rig.Key("Escape");
  rig.Click(rig.L.Name);
  rig.Click(rig.L.CardClock);
  EXPECT_EQ(rig.sent.size(), 1u);
}

TEST(Lobby, InvisibleNameIsRequiredBeforeOpeningOrJoining) {
  for (bool join : {false, true}) {
    Rig rig("");
    rig.Click(rig.L.Name);
    // Zero-width and direction-mark characters are typed, but the name still counts as empty.
    rig.Type("\u200B\u200F\u2060");
    rig.Key("Escape");
    // An invite link would normally start a join; without a visible name it sends nothing.
    rig.lobby->OnEvent(msg::InviteLink{std::string(invite::kLinkPrefix) + kCode});  // not reached without a name
    auto next = join ? rig.Click(rig.L.Join) : rig.Click(rig.L.Open);
    // Both Open and Join refuse: no screen, no command, a bad status, and the name field reopens
    // for editing.
    EXPECT_EQ(next, nullptr);
    EXPECT_TRUE(rig.sent.empty()) << rig.sent.size();
    EXPECT_EQ(rig.lobby->Status(), "lobby.name_required");
    EXPECT_TRUE(rig.lobby->StatusBad());
    EXPECT_TRUE(rig.lobby->NameEditing());
  }
}

TEST(Lobby, OpeningARoomPublishesAndHandsOverAtOnce) {
  Rig rig("Ada");
  rig.Click(rig.L.Free);
  EXPECT_EQ(rig.lobby->Kind(), "free");
  // Status messages that arrive before a lesson are kept, so `Kept()` is 1, and opening a new room
  // throws them away.
  rig.lobby->OnEvent(msg::NetStatus{"connecting", 0});  // kept, then discarded by opening
  EXPECT_EQ(rig.lobby->Kept(), 1u);
  auto next = rig.Click(rig.L.Open);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(rig.lobby->Kept(), 0u);
  ASSERT_EQ(rig.Kinds(), (std::vector<std::string>{"ui.lesson.start"}));
  const std::string room = rig.sent[0].Arg;
  // The room ID is 26 characters, all from the lowercase base32 alphabet a–z, 2–7.
  EXPECT_EQ(room.size(), 26u);
  EXPECT_EQ(room.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(rig.sent[0].Opt, "free");

  auto* lesson = dynamic_cast<RoomScreen*>(next.get());
  ASSERT_NE(lesson, nullptr);
  const auto& cfg = lesson->Config();
  EXPECT_EQ(cfg.Me, rig.ctx->Me);
  // The opener is the host: empty `HostID`, role "owner", and the free-lesson policy chosen on the
  // card.
  EXPECT_TRUE(cfg.HostID.empty());
  EXPECT_TRUE(cfg.IsHost);
  EXPECT_EQ(cfg.Role, "owner");
  EXPECT_EQ(cfg.Policy, authz::FreeLesson());
  EXPECT_EQ(cfg.Board.RoomID, room);
  EXPECT_EQ(cfg.Board.Title, "New room");
  EXPECT_TRUE(cfg.Names.empty());

  // Without clicking a kind, opening uses the lecture policy.
  Rig lecture("Ada");
  auto l = lecture.Click(lecture.L.Open);
  EXPECT_EQ(lecture.sent[0].Opt, "lecture");
  EXPECT_EQ(dynamic_cast<RoomScreen*>(l.get())->Config().Policy, authz::Lecture());
}

// Codes are trimmed of surrounding spaces. A prefixed link is sent whole as Arg, and a code with a
// trailing "/extra" is rejected.
TEST(Lobby, JoinValidatesTheInvite) {
  struct {
    std::string typed;
    bool ok;
    std::string arg;
  } cases[] = {
      {"nonsense", false, ""},
      {"  " + kCode + "  ", true, kCode},
      {std::string(invite::kLinkPrefix) + kCode, true, std::string(invite::kLinkPrefix) + kCode},
      {kCode + "/extra", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Rig rig;
    rig.Click(rig.L.Code);
    EXPECT_TRUE(rig.lobby->CodeFocused());
    rig.Type(c.typed);
    rig.Key("Enter");
    if (c.ok) {
      ASSERT_EQ(rig.sent.size(), 1u);
      EXPECT_EQ(rig.sent[0].Kind, "ui.join");
      EXPECT_EQ(rig.sent[0].Arg, c.arg);
      EXPECT_EQ(rig.lobby->Status(), "lobby.joining");
      EXPECT_FALSE(rig.lobby->StatusBad());
      // A successful join leaves the field and shows a good "lobby.joining" status.
      EXPECT_FALSE(rig.lobby->CodeFocused());
    } else {
      EXPECT_TRUE(rig.sent.empty());
      EXPECT_EQ(rig.lobby->Status(), "lobby.code_invalid");
      EXPECT_TRUE(rig.lobby->StatusBad());
    }
  }
  // The join button does the same; Escape only leaves the field.
  Rig rig;
  rig.Click(rig.L.Code);
  rig.Type(kCode);
  rig.Key("Escape");
  EXPECT_FALSE(rig.lobby->CodeFocused());
  EXPECT_TRUE(rig.sent.empty());
  rig.Click(rig.L.Join);
  EXPECT_EQ(rig.Kinds(), (std::vector<std::string>{"ui.join"}));
}

TEST(Lobby, PasteRemovesWhiteSpaceAndKeeps256Characters) {
  Rig rig;
  std::string clip;
  // This builds 300 letters, with " \n" before every tenth: 330 characters that shrink to 300
  // without white space, then get cut to 256.
  for (int i = 0; i < 300; ++i) clip += (i % 10 == 0 ? " \n" : "") + std::string(1, char('a' + i % 26));
  rig.clipboard = clip;
  rig.lobby->OnEvent(msg::JoinResult{"lobby.room_full"});
  rig.Click(rig.L.PasteBtn);
  EXPECT_TRUE(rig.lobby->CodeFocused());
  EXPECT_EQ(rig.lobby->Code().size(), 256u);
  EXPECT_EQ(rig.lobby->Code().find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(rig.lobby->Code().substr(0, 3), "abc");
  // A successful paste clears the earlier "lobby.room_full" status.
  EXPECT_EQ(rig.lobby->Status(), "");

  // ctrl+V in the focused field pastes too.
  rig.clipboard = " " + kCode + "\n";
  // The field ends up exactly `kCode`, so pasting replaces the 256 characters already there rather
  // than appending.
  rig.Key("ctrl+V");
  EXPECT_EQ(rig.lobby->Code(), kCode);

  rig.clipboardWorks = false;
  rig.Click(rig.L.PasteBtn);
  EXPECT_EQ(rig.lobby->Status(), "lobby.paste_failed");
  EXPECT_TRUE(rig.lobby->StatusBad());
  // With no paste function at all, the status is the same failure.
  rig.ctx->Paste = nullptr;  // no clipboard at all
  rig.lobby->OnEvent(msg::JoinResult{"lobby.join_failed"});
  rig.Click(rig.L.PasteBtn);
  EXPECT_EQ(rig.lobby->Status(), "lobby.paste_failed");
}

// The exact lowercase prefix is stripped into the field. A bare prefix leaves the field empty and
// invalid. A bare code joins. The uppercase variant keeps its whole text in the field and still
// joins. Every case unfocuses the field.
TEST(Lobby, InviteLinkFillsTheFieldAndJoins) {
  struct {
    std::string link;
    std::string field;
    bool joined;
  } cases[] = {
      {std::string(invite::kLinkPrefix) + kCode, kCode, true},
      {std::string(invite::kLinkPrefix), "", false},
      {kCode, kCode, true},
      {"KIVORA://join/" + kCode, "KIVORA://join/" + kCode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Rig rig;
    rig.Click(rig.L.Code);
    rig.lobby->OnEvent(msg::InviteLink{c.link});
    EXPECT_EQ(rig.lobby->Code(), c.field);
    EXPECT_FALSE(rig.lobby->CodeFocused());
    if (c.joined) {
      ASSERT_EQ(rig.sent.size(), 1u);
      EXPECT_EQ(rig.sent[0].Arg, c.field);
    } else {
      EXPECT_TRUE(rig.sent.empty());
      EXPECT_EQ(rig.lobby->Status(), "lobby.code_invalid");
    }
  }
}

TEST(Lobby, EarlyMessagesReachTheLessonScreenInOrder) {
  Rig rig;
  // 65 peers arrive, but only 64 are kept; the people list later shows p0..p63, so p64 is the one
  // lost.
  for (int i = 0; i < 65; ++i) rig.lobby->OnEvent(msg::PeerInfo{"p" + std::to_string(i), "P", true, ""});
  rig.lobby->OnEvent(msg::MediaState{true, ""});  // not kept
  rig.lobby->OnEvent(msg::JoinResult{"lobby.room_locked"});
  EXPECT_EQ(rig.lobby->Status(), "lobby.room_locked");
  EXPECT_TRUE(rig.lobby->StatusBad());
  // `MediaState` adds nothing and `Kept()` stays at 64; `JoinResult` changes the status line.
  EXPECT_EQ(rig.lobby->Kept(), 64u);

  msg::Enter enter;
  enter.Lesson.Me = rig.ctx->Me;
  enter.Lesson.HostID = "HOST-HOST-HOST-HOST-HOST-HOST-HOST-HOST";
  enter.Lesson.Role = "learner";
  // `Enter` empties the buffer, and the next `Update` returns a `RoomScreen` carrying those peers.
  rig.lobby->OnEvent(enter);
  EXPECT_EQ(rig.lobby->Kept(), 0u);
  rig.lobby->OnEvent(msg::NetStatus{"direct", 0});  // goes straight to the lesson screen
  auto next = rig.lobby->Update(Rig::Blank(), 1.0 / 60);
  auto* lesson = dynamic_cast<RoomScreen*>(next.get());
  ASSERT_NE(lesson, nullptr);
  EXPECT_EQ(lesson->Net(), "direct");
  EXPECT_EQ(lesson->Config().Role, "learner");
  const auto& people = lesson->People();
  // The user comes first, then the 64 kept peers in arrival order.
  ASSERT_EQ(people.size(), 65u);  // the user, then p0..p63
  for (int i = 0; i < 64; ++i) EXPECT_EQ(people[size_t(i) + 1].ID, "p" + std::to_string(i));
}

// Enter and NumpadEnter add line feeds while editing. Escape commits the text trimmed at both
// ends, and it is sent only if it differs.
TEST(Lobby, PlannerEditsAreSavedTrimmedAndOnlyWhenChanged) {
  Rig rig("Ada", "old plan");
  EXPECT_EQ(rig.lobby->Memo(), "old plan");
  rig.Click(rig.L.Memo);
  EXPECT_TRUE(rig.lobby->MemoEditing());
  rig.Type(" and more  ");
  rig.Key("Enter");
  rig.Key("NumpadEnter");
  EXPECT_EQ(rig.lobby->Memo(), "old plan and more  \n\n");
  rig.Key("Escape");
  EXPECT_FALSE(rig.lobby->MemoEditing());
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].Kind, "ui.memo");
  EXPECT_EQ(rig.sent[0].Arg, "old plan and more");
  rig.Click(rig.L.Memo);
  rig.Type("  ");
  // The added spaces trim away, so the memo is unchanged and nothing more is sent.
  rig.Click(rig.L.CardClock);  // a click outside saves; unchanged after trimming
  EXPECT_EQ(rig.sent.size(), 1u);

  Rig full("Ada", "");
  full.Click(full.L.Memo);
  // The memo stops at 2000 characters, and a line feed at the limit is refused too.
  full.Type(std::string(2001, 'x'));
  EXPECT_EQ(full.lobby->Memo().size(), 2000u);
  full.Key("Enter");  // no line feed at the limit
  EXPECT_EQ(full.lobby->Memo().size(), 2000u);
}

TEST(Lobby, LanguageKindAndInstall) {
  Rig rig;
  // Each click toggles en ↔ tr and publishes `ui.lang` with the new code.
  rig.Click(rig.L.Lang);
  EXPECT_EQ(i18n::Lang(), "tr");
  rig.Click(rig.L.Lang);
  EXPECT_EQ(i18n::Lang(), "en");
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0].Kind, "ui.lang");
  EXPECT_EQ(rig.sent[0].Arg, "tr");
  EXPECT_EQ(rig.sent[1].Arg, "en");

  rig.Click(rig.L.Free);
  rig.Click(rig.L.Lecture);
  EXPECT_EQ(rig.lobby->Kind(), "lecture");

  // Installation is offered only when the shell has a setup screen to give.
  EXPECT_EQ(rig.Click(rig.L.Install), nullptr);
  Screen* made = nullptr;
  rig.ctx->Setup = [&made](std::shared_ptr<Context> ctx) {
    auto s = std::make_unique<Lobby>(ctx);
    made = s.get();
    return std::unique_ptr<Screen>(std::move(s));
  };
  auto next = rig.Click(rig.L.Install);
  EXPECT_EQ(next.get(), made);
}

TEST(Lobby, ClockDateAndWeek) {
  i18n::SetLang("en");
  struct {
    int h, m;
    const char* lang;
    const char* want;
  } clocks[] = {{0, 5, "en", "12:05 AM"}, {12, 0, "en", "12:00 PM"}, {13, 7, "en", "1:07 PM"},
                {11, 59, "en", "11:59 AM"}, {9, 5, "tr", "09:05"},   {23, 59, "tr", "23:59"}};
  for (const auto& c : clocks) {
    EXPECT_EQ(ClockText(LocalTime{2024, 1, 1, 1, c.h, c.m}, c.lang), c.want);
  }
  EXPECT_EQ(DateText(LocalTime{2024, 3, 5, 2, 9, 5}), "Tuesday, March 5, 2024");

  struct {
    LocalTime t;
    const char* lang;
    int firstWeekday, firstDay, todayIndex, lastDay;
  } weeks[] = {
      {{2024, 3, 5, 2, 0, 0}, "en", 0, 3, 2, 9},
      {{2024, 3, 5, 2, 0, 0}, "tr", 1, 4, 1, 10},
      {{2024, 3, 1, 5, 0, 0}, "tr", 1, 26, 4, 3},  // across a month end (leap February)
      {{2024, 3, 3, 0, 0, 0}, "tr", 1, 26, 6, 3},  // Sunday is last in a Monday week
  };
  // English weeks start on Sunday and Turkish weeks on Monday. Worked case: Friday 2024-03-01 in
  // Turkish starts on Monday 26 February, since 2024 is a leap year and February has 29 days, puts
  // today at index 4, and ends on Sunday 3 March.
  for (const auto& w : weeks) {
    auto days = WeekStrip(w.t, w.lang);
    ASSERT_EQ(days.size(), 7u);
    EXPECT_EQ(days[0].Weekday, w.firstWeekday);
    EXPECT_EQ(days[0].Day, w.firstDay);
    EXPECT_EQ(days[6].Day, w.lastDay);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(days[size_t(i)].Today, i == w.todayIndex);
      EXPECT_EQ(days[size_t(i)].Weekday, (w.firstWeekday + i) % 7);
    }
  }
}

// The lobby is drawn at two window sizes with a failed-join status showing.
TEST(Lobby, DrawsAtTheLargestAndSmallestWindow) {
  auto fonts = *render::FontSet::Load(render::EmbeddedFonts());
  for (auto [w, h] : {std::pair{1280, 800}, std::pair{1024, 640}}) {
    Rig rig;
    rig.L = LayoutLobby(float(w), float(h));
    rig.lobby->OnEvent(msg::JoinResult{"lobby.join_failed"});
    render::CairoRenderer r(fonts);
    r.Resize(w, h, 1);
    rig.lobby->Draw(r);
    const auto& t = *rig.ctx->Theme;
    // The open-room button is filled with the accent, the status line shows the error.
    EXPECT_EQ(r.Pixel(int(rig.L.Open.X + 4), int(rig.L.Open.Y + rig.L.Open.H / 2)), t.Accent);
    EXPECT_EQ(r.Pixel(int(rig.L.Status.X + 4), int(rig.L.Status.Y + rig.L.Status.H / 2)), t.No);
    // Every part lies inside the window.
    for (const Rect& part : {rig.L.CardNew, rig.L.CardJoin, rig.L.Status, rig.L.CardClock, rig.L.CardMemo,
                             rig.L.CardSteps, rig.L.Lang}) {
      // Every card's right and bottom edges must stay within the window.
      EXPECT_LE(part.X + part.W, float(w));
      EXPECT_LE(part.Y + part.H, float(h));
    }
  }
}

}  // namespace
}  // namespace kivora::ui::screens
