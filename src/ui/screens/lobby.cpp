/*
 * Implements the lobby screen and the clock, date and week helpers it draws. Update and Draw both
 * lay out with LayoutLobby, so hit tests match what Draw shows at the same size. Three text fields
 * (name, invite code, planner) each have a focus flag; a click elsewhere blurs and saves, then
 * typed input goes to the focused field. Starting a room returns a RoomScreen at once, while
 * joining only publishes a command: the room arrives later as msg::Enter, is parked in next_ with
 * buffered early events replayed, and is returned by the next Update.
 */
#include "ui/screens/lobby.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/fileio.h"
#include "base/id.h"
#include "base/text.h"
#include "board/board.h"
#include "i18n/i18n.h"
#include "net/invite/invite.h"
#include "ui/icons/icons.h"
#include "ui/screens/room.h"

namespace kivora::ui::screens {

using render::Rect;
namespace w = widgets;

LocalTime Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min};
}

authz::Policy KindPolicy(std::string_view kind) { return kind == kKindFree ? authz::FreeLesson() : authz::Lecture(); }

// English uses 12-hour time: hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM; other languages
// get zero-padded 24-hour time such as 13:05.
std::string ClockText(const LocalTime& t, std::string_view lang) {
  char buf[16];
  if (lang == "en") {
    int h = t.Hour % 12 == 0 ? 12 : t.Hour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d %s", h, t.Minute, t.Hour < 12 ? "AM" : "PM");
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", t.Hour, t.Minute);
  }
  return buf;
}

std::string DateText(const LocalTime& t) {
  return i18n::T("lobby.date", {"day", i18n::T("date.day." + std::to_string(t.Weekday)), "d", std::to_string(t.Day),
                                "month", i18n::T("date.month." + std::to_string(t.Month)), "y",
                                std::to_string(t.Year)});
}

// Weeks start on Sunday for English and Monday otherwise. Example: Wednesday (3) in Turkish gives
// todayIndex (3 - 1 + 7) % 7 = 2, so cells run Monday to Sunday covering today - 2 to today + 4; a
// Sunday lands at index 6. Date arithmetic goes through sys_days, so month and year boundaries
// roll over.
std::vector<WeekDay> WeekStrip(const LocalTime& t, std::string_view lang) {
  using namespace std::chrono;
  const int start = lang == "en" ? 0 : 1;
  const int todayIndex = (t.Weekday - start + 7) % 7;
  const sys_days today = year{t.Year} / month{unsigned(t.Month)} / day{unsigned(t.Day)};
  std::vector<WeekDay> out;
  for (int i = 0; i < 7; ++i) {
    year_month_day ymd{today + days{i - todayIndex}};
    out.push_back(WeekDay{(start + i) % 7, int(unsigned(ymd.day())), i == todayIndex});
  }
  return out;
}

// Fixed sizes in logical units: a 32 margin, a 20 gap between columns, content from y = 92. For W
// = 1280, inner is 1196, the left column 621 wide and the right 575 starting at x = 673.
LobbyLayout LayoutLobby(float W, float H) {
  LobbyLayout L;
  const float m = 32, gap = 20, top = 92;
  const float inner = W - 2 * m - gap;
  const float lw = std::floor(inner * 0.52f), rw = inner - lw;
  const float lx = m, rx = m + lw + gap;
  L.Lang = Rect{W - m - 150, 26, 150, 40};
  L.Install = Rect{L.Lang.X - 12 - 260, 26, 260, 40};

  L.CardNew = Rect{lx, top, lw, 250};
  const float half = (lw - 48 - 12) / 2;
  L.Name = Rect{lx + 24, top + 78, lw - 48, 42};
  L.Lecture = Rect{lx + 24, top + 132, half, 42};
  L.Free = Rect{lx + 24 + half + 12, top + 132, half, 42};
  L.Open = Rect{lx + 24, top + 186, lw - 48, 46};

  const float jy = top + 250 + 16;
  L.CardJoin = Rect{lx, jy, lw, 200};
  L.Code = Rect{lx + 24, jy + 78, lw - 48, 46};
  L.PasteBtn = Rect{lx + 24, jy + 136, 150, 46};
  L.Join = Rect{lx + 24 + 162, jy + 136, lw - 48 - 162, 46};
  L.Status = Rect{lx, jy + 200 + 12, lw, 38};

  L.CardClock = Rect{rx, top, rw, 200};
  const float steps = 178;
  const float memoY = top + 200 + 16;
  // The planner takes what the steps card and margins leave: with H = 800, memoY is 308 and memoH
  // 800 - 526 = 274, putting the steps card's bottom at 776, 24 above the edge; below H = 636
  // memoH stays 110 and the steps card runs past the bottom.
  const float memoH = std::max(110.0f, H - 24 - memoY - 16 - steps);
  L.CardMemo = Rect{rx, memoY, rw, memoH};
  L.Memo = Rect{rx + 20, memoY + 54, rw - 40, memoH - 70};
  L.CardSteps = Rect{rx, memoY + memoH + 16, rw, steps};
  return L;
}

Lobby::Lobby(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {
  name_ = ctx_->SavedName;
  memo_ = ctx_->SavedMemo;
}

void Lobby::setStatus(std::string key, bool bad) {
  msg_ = std::move(key);
  msgBad_ = bad;
}

// Leaves name editing, cleans the name and publishes only a non-empty change, recording it in the
// context so later comparisons and new lobbies see it.
void Lobby::saveName() {
  nameOn_ = false;
  name_ = SanitizeName(name_);
  if (name_.empty() || name_ == ctx_->SavedName) return;
  ctx_->SavedName = name_;
  ctx_->Publish(kTopicUI, msg::Command{"ui.name", name_, ""});
}

void Lobby::saveMemo() {
  memoOn_ = false;
  while (!memo_.empty() && (memo_.back() == ' ' || memo_.back() == '\n')) memo_.pop_back();
  if (memo_ == ctx_->SavedMemo) return;
  ctx_->SavedMemo = memo_;
  ctx_->Publish(kTopicUI, msg::Command{"ui.memo", memo_, ""});
}

// Saves first so the check sees the cleaned name; when it is empty the status shows the error and
// focus moves from the code field to the name field.
bool Lobby::nameCheck() {
  saveName();
  if (!name_.empty()) return true;
  setStatus("lobby.name_required", true);
  nameOn_ = true;
  focus_ = false;
  return false;
}

void Lobby::join() {
  if (!nameCheck()) return;
  const std::string text(TrimSpace(code_));
  if (!invite::Parse(text)) {
    setStatus("lobby.code_invalid", true);
    return;
  }
  ctx_->Publish(kTopicUI, msg::Command{"ui.join", text, ""});
  setStatus("lobby.joining", false);
  focus_ = false;
}

std::unique_ptr<Screen> Lobby::openRoom() {
  if (!nameCheck()) return nullptr;
  const std::string room = id::New();
  // Events buffered for a pending join would belong to another lesson, so they are dropped before
  // starting this one.
  early_.clear();
  ctx_->Publish(kTopicUI, msg::Command{"ui.lesson.start", room, kind_});
  msg::LessonConfig cfg;
  cfg.Me = ctx_->Me;
  cfg.IsHost = true;
  cfg.Role = std::string(authz::kRoleOwner);
  cfg.Policy = KindPolicy(kind_);
  cfg.Board = board::NewBoard(room, i18n::T("lobby.card.new"));
  return std::make_unique<RoomScreen>(ctx_, std::move(cfg));
}

void Lobby::paste() {
  // Without a Paste function the result is an error, so a missing clipboard shows the same failure
  // status as a failed read.
  Result<std::string> got = ctx_->Paste ? ctx_->Paste() : Result<std::string>(Error::New("pano yok"));
  if (!got) {
    setStatus("lobby.paste_failed", true);
    return;
  }
  std::u32string kept;
  // Whitespace anywhere is dropped, not just at the ends, and at most kCodeLimit code points are
  // kept; the result replaces the code instead of appending to it.
  for (char32_t c : DecodeUtf8(*got)) {
    if (IsUnicodeSpace(c)) continue;
    if (kept.size() == kCodeLimit) break;
    kept.push_back(c);
  }
  code_ = EncodeUtf8(kept);
  setStatus("", false);
}

// Edits in code points so limits count characters and Backspace removes a whole character. Typed
// text is appended before the tick's keys apply, so a Backspace in the same tick removes the last
// typed character; control characters are skipped, and Enter adds a newline only when newlines is
// true and the limit allows.
void Lobby::typeInto(std::string& field, const render::Input& in, size_t limit, bool newlines) {
  std::u32string cps = DecodeUtf8(field);
  for (char32_t c : DecodeUtf8(in.Text)) {
    if (c < 0x20 || c == 0x7F) continue;
    if (cps.size() >= limit) break;
    cps.push_back(c);
  }
  for (const auto& k : in.Keys) {
    if (k == "Backspace") {
      if (!cps.empty()) cps.pop_back();
    } else if (newlines && (k == "Enter" || k == "NumpadEnter")) {
      if (cps.size() < limit) cps.push_back(U'\n');
    }
  }
  std::string typed = EncodeUtf8(cps);
  if (typed != field) field = std::move(typed);
}

std::unique_ptr<Screen> Lobby::Update(const render::Input& in, double) {
  ptr_.Record(in);
  // Once OnEvent has built the room screen, the next tick hands it over and the lobby is replaced.
  if (next_) return std::move(next_);
  const LobbyLayout L = LayoutLobby(float(in.W), float(in.H));

  if (in.Down) {
    const float x = in.MouseX, y = in.MouseY;
    // Fields are blurred (name and planner also saved) before the click is routed, so clicking
    // another field or a button commits pending edits first; clicking inside the focused field
    // keeps it.
    if (nameOn_ && !L.Name.Contains(x, y)) saveName();
    if (focus_ && !L.Code.Contains(x, y)) focus_ = false;
    if (memoOn_ && !L.Memo.Contains(x, y)) saveMemo();
    if (L.Name.Contains(x, y)) {
      nameOn_ = true;
    } else if (L.Code.Contains(x, y)) {
      focus_ = true;
    } else if (L.Memo.Contains(x, y)) {
      memoOn_ = true;
    } else if (L.Lecture.Contains(x, y)) {
      kind_ = kKindLecture;
    } else if (L.Free.Contains(x, y)) {
      kind_ = kKindFree;
    } else if (ctx_->Setup && L.Install.Contains(x, y)) {
      return ctx_->Setup(ctx_);
    } else if (L.Lang.Contains(x, y)) {
      const std::string lang = i18n::Lang() == "en" ? "tr" : "en";
      i18n::SetLang(lang);
      ctx_->Publish(kTopicUI, msg::Command{"ui.lang", lang, ""});
    } else if (L.PasteBtn.Contains(x, y)) {
      focus_ = true;
      paste();
    } else if (L.Join.Contains(x, y)) {
      join();
    } else if (L.Open.Contains(x, y)) {
      if (auto lesson = openRoom()) return lesson;
    }
  }

  const bool enter = in.HasKey("Enter") || in.HasKey("NumpadEnter");
  // At most one field takes input per tick, name before code before planner. Enter and Escape both
  // save the name; in the planner Enter is a newline and only Escape saves.
  if (nameOn_) {
    typeInto(name_, in, kNameLimit, false);
    if (enter || in.HasKey("Escape")) saveName();
  } else if (focus_) {
    if (in.HasKey("ctrl+V")) paste();
    typeInto(code_, in, kCodeLimit, false);
    if (enter) {
      join();
    } else if (in.HasKey("Escape")) {
      focus_ = false;
    }
  } else if (memoOn_) {
    typeInto(memo_, in, kMemoLimit, true);
    if (in.HasKey("Escape")) saveMemo();
  }
  return nullptr;
}

void Lobby::OnEvent(const std::any& m) {
  if (next_) {
    next_->OnEvent(m);
    return;
  }
  if (const auto* link = std::any_cast<msg::InviteLink>(&m)) {
    std::string text = link->Link;
    // The link's prefix is stripped so the code field and join see only the invite code; join then
    // validates it as it would a typed code.
    if (text.size() > 13 && text.rfind(invite::kLinkPrefix, 0) == 0) text.erase(0, invite::kLinkPrefix.size());
    code_ = text;
    focus_ = false;
    join();
  } else if (const auto* enter = std::any_cast<msg::Enter>(&m)) {
    auto lesson = std::make_unique<RoomScreen>(ctx_, enter->Lesson);
    // Roster, welcome, peer and network events that arrived before Enter are replayed to the new
    // room in arrival order.
    for (const auto& e : early_) lesson->OnEvent(e);
    early_.clear();
    next_ = std::move(lesson);
  } else if (const auto* jr = std::any_cast<msg::JoinResult>(&m)) {
    setStatus(jr->Err, true);
  } else if (m.type() == typeid(msg::Roster) || m.type() == typeid(msg::Welcome) ||
             m.type() == typeid(msg::PeerInfo) || m.type() == typeid(msg::NetStatus)) {
    if (early_.size() < kEarlyLimit) early_.push_back(m);
  }
}

// ---- drawing ----

namespace {

// Angles run clockwise from twelve o'clock: x uses sin and y uses -cos because y grows downward.
// Every third of the 12 ticks (12, 3, 6, 9) is longer and darker. At 3:30 the hour hand sits at (3
// + 0.5) * 30 = 105 degrees and the minute hand at 180.
void DrawDial(render::Renderer& r, const w::Theme& t, float cx, float cy, float rad, const LocalTime& now) {
  r.Circle(cx, cy, rad, t.Bg, true);
  r.Circle(cx, cy, rad, t.Border, false);
  for (int i = 0; i < 12; ++i) {
    const float a = float(i) * float(std::numbers::pi) / 6;
    const float len = i % 3 == 0 ? 9 : 5;
    const float sx = std::sin(a), cy2 = -std::cos(a);
    r.Line(cx + sx * (rad - 4 - len), cy + cy2 * (rad - 4 - len), cx + sx * (rad - 4), cy + cy2 * (rad - 4),
           i % 3 == 0 ? 2.5f : 1.5f, i % 3 == 0 ? t.Ink : t.Muted);
  }
  const float ha = (float(now.Hour % 12) + float(now.Minute) / 60) * float(std::numbers::pi) / 6;
  const float ma = float(now.Minute) * float(std::numbers::pi) / 30;
  const float hand_h[] = {cx, cy, cx + std::sin(ha) * rad * 0.5f, cy - std::cos(ha) * rad * 0.5f};
  const float hand_m[] = {cx, cy, cx + std::sin(ma) * rad * 0.75f, cy - std::cos(ma) * rad * 0.75f};
  r.Polyline(hand_h, 4, t.Ink);
  r.Polyline(hand_m, 2.5f, t.Accent);
  r.Circle(cx, cy, 4, t.Accent, true);
}

void CardTitle(render::Renderer& r, const w::Theme& t, const Rect& card, std::string_view icon,
               const std::string& title) {
  float x = card.X + 24;
  if (!icon.empty()) {
    icons::Badge(r, icon, t.Active, x, card.Y + 18, 30, t.Ink);
    x += 40;
  }
  r.Text(w::FitText(r, title, render::kHeading, 19, card.X + card.W - 24 - x), x, card.Y + 40, render::kHeading, 19,
         t.Ink);
}

}  // namespace

void Lobby::Draw(render::Renderer& r) {
  const w::Theme& t = *ctx_->Theme;
  float W = 0, H = 0;
  r.Size(W, H);
  const LobbyLayout L = LayoutLobby(W, H);
  r.Clear(t.Bg);

  // Header: logo, install offer, language.
  w::DrawLogo(r, t, 32, 22, 48);
  w::InlineButton(r, t, ptr_, "world", i18n::T("lobby.language"), L.Lang, 15, t.Panel);
  if (ctx_->Setup) w::InlineButton(r, t, ptr_, "download", i18n::T("lobby.install"), L.Install, 15, t.Second);

  // New room.
  w::Card(r, t, L.CardNew);
  CardTitle(r, t, L.CardNew, "", i18n::T("lobby.card.new"));
  icons::Draw(r, "user", t.Muted, L.Name.X, L.Name.Y - 26, 18);
  r.Text(w::FitText(r, i18n::T("lobby.name"), render::kSans, 14, L.Name.W - 26), L.Name.X + 24, L.Name.Y - 12,
         render::kSans, 14, t.Muted);
  w::Field(r, t, name_, nameOn_, render::kSans, L.Name, 16);
  w::InlineButton(r, t, ptr_, "school", i18n::T("lobby.kind.lecture"), L.Lecture, 15,
                  kind_ == kKindLecture ? t.Active : t.Bg);
  w::InlineButton(r, t, ptr_, "users", i18n::T("lobby.kind.free"), L.Free, 15, kind_ == kKindFree ? t.Active : t.Bg);
  w::InlineButton(r, t, ptr_, "player-play", i18n::T("lobby.start"), L.Open, 17, t.Accent);

  // Join.
  w::Card(r, t, L.CardJoin);
  CardTitle(r, t, L.CardJoin, "link", i18n::T("lobby.card.join"));
  r.Text(w::FitText(r, i18n::T("lobby.code"), render::kSans, 14, L.Code.W), L.Code.X, L.Code.Y - 12, render::kSans,
         14, t.Muted);
  w::CodeField(r, t, code_, focus_, L.Code);
  w::InlineButton(r, t, ptr_, "clipboard", i18n::T("lobby.paste"), L.PasteBtn, 15, t.Bg);
  w::InlineButton(r, t, ptr_, "door-enter", i18n::T("lobby.join"), L.Join, 17, t.Go);

  if (!msg_.empty()) {
    const render::Color bg = msgBad_ ? t.No : t.OK, fg = msgBad_ ? t.Danger : t.OKText;
    r.FillRect(L.Status, bg, 10);
    r.Text(w::FitText(r, i18n::T(msg_), render::kSans, 14, L.Status.W - 28), L.Status.X + 14,
           L.Status.Y + L.Status.H / 2 + 5, render::kSans, 14, fg);
  }

  // Clock and calendar.
  const LocalTime now = ctx_->Clock();
  const std::string lang(i18n::Lang());
  w::Card(r, t, L.CardClock);
  DrawDial(r, t, L.CardClock.X + 80, L.CardClock.Y + 78, 52, now);
  const float tx = L.CardClock.X + 154, tw = L.CardClock.X + L.CardClock.W - 20 - tx;
  r.Text(w::FitText(r, ClockText(now, lang), render::kHeading, 42, tw), tx, L.CardClock.Y + 72, render::kHeading, 42,
         t.Ink);
  r.Text(w::FitText(r, DateText(now), render::kSans, 15, tw), tx, L.CardClock.Y + 104, render::kSans, 15, t.Muted);
  const auto week = WeekStrip(now, lang);
  const float cw = (L.CardClock.W - 40) / 7;
  for (size_t i = 0; i < week.size(); ++i) {
    const Rect cell{L.CardClock.X + 20 + cw * float(i) + 2, L.CardClock.Y + 142, cw - 4, 44};
    const render::Color fill = week[i].Today ? t.Accent : t.Bg;
    const render::Color fg = week[i].Today ? w::TextOn(t, t.Accent) : t.Ink;
    r.FillRect(cell, fill, 10);
    const std::string label = i18n::T("date.dshort." + std::to_string(week[i].Weekday));
    const std::string day = std::to_string(week[i].Day);
    const float lw = r.TextWidth(label, render::kSans, 11), dw = r.TextWidth(day, render::kHeading, 15);
    r.Text(label, cell.X + (cell.W - lw) / 2, cell.Y + 17, render::kSans, 11, week[i].Today ? fg : t.Muted);
    r.Text(day, cell.X + (cell.W - dw) / 2, cell.Y + 36, render::kHeading, 15, fg);
  }

  // Planner.
  w::Card(r, t, L.CardMemo);
  CardTitle(r, t, L.CardMemo, "pin", i18n::T("lobby.memo"));
  r.FillRect(L.Memo, memoOn_ ? t.Panel : t.Bg, 10);
  if (memoOn_) r.StrokeRect(L.Memo, t.Accent, 1.6f);
  const bool hint = memo_.empty() && !memoOn_;
  const std::string text = hint ? i18n::T("lobby.memo_hint") : memo_ + (memoOn_ ? "|" : "");
  auto lines = w::WrapWords(r, text, render::kSans, 15, L.Memo.W - 24);
  // Lines are 22 apart: a 204-high planner (H = 800) fits floor(192 / 22) = 8 lines, and never
  // fewer than one.
  const size_t fit = size_t(std::max(1.0f, std::floor((L.Memo.H - 12) / 22)));
  // While editing, the last lines are shown so the caret marker appended at the end stays visible;
  // otherwise the text shows from the top.
  const size_t first = memoOn_ && lines.size() > fit ? lines.size() - fit : 0;
  // Each Clip here is paired with an Unclip before the next section, since clips nest within the
  // current one.
  r.Clip(L.Memo);
  for (size_t i = first; i < lines.size() && i < first + fit; ++i) {
    r.Text(lines[i], L.Memo.X + 12, L.Memo.Y + 24 + 22 * float(i - first), render::kSans, 15,
           hint ? t.Muted : t.Ink);
  }
  r.Unclip();

  // How to start.
  w::Card(r, t, L.CardSteps);
  CardTitle(r, t, L.CardSteps, "chalkboard", i18n::T("lobby.steps"));
  r.Clip(L.CardSteps);
  float sy = L.CardSteps.Y + 70;
  for (int i = 1; i <= 3; ++i) {
    r.Circle(L.CardSteps.X + 36, sy - 5, 11, t.Accent, true);
    const std::string n = std::to_string(i);
    r.Text(n, L.CardSteps.X + 36 - r.TextWidth(n, render::kHeading, 12) / 2, sy, render::kHeading, 12,
           w::TextOn(t, t.Accent));
    auto step = w::WrapWords(r, i18n::T("lobby.step" + n), render::kSans, 14, L.CardSteps.W - 80);
    // Each step is cut to two lines; sy advances 18 per line plus 14, so a one-line step takes 32
    // and a two-line step 50.
    if (step.size() > 2) step.resize(2);
    for (size_t k = 0; k < step.size(); ++k) {
      r.Text(step[k], L.CardSteps.X + 58, sy + 18 * float(k), render::kSans, 14, t.Ink);
    }
    sy += 18 * float(std::max<size_t>(1, step.size())) + 14;
  }
  r.Unclip();

  w::DrawFrame(r, W, H);
}

}  // namespace kivora::ui::screens
