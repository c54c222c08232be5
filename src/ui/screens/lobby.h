// The start screen: the display name, opening a room or joining one with an
// invite, a planner, the clock and calendar, the language switch and, when
// offered, installation. It only publishes commands; the Core stores names,
// the planner and the language.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "msg/records.h"
#include "ui/screens/context.h"
#include "ui/screens/screen.h"
#include "ui/widgets/widgets.h"

namespace kivora::ui::screens {

inline constexpr size_t kNameLimit = 40;
inline constexpr size_t kCodeLimit = 256;
inline constexpr size_t kMemoLimit = 2000;
inline constexpr size_t kEarlyLimit = 64;

inline constexpr std::string_view kKindLecture = "lecture";
inline constexpr std::string_view kKindFree = "free";

// The room policy of a lesson kind: "free" or the lecture.
authz::Policy KindPolicy(std::string_view kind);

// "9:05 AM" with the language "en", else "09:05".
std::string ClockText(const LocalTime& t, std::string_view lang);
// "lobby.date" filled with the weekday, day, month and year names.
std::string DateText(const LocalTime& t);
struct WeekDay {
  int Weekday = 0;  // 0 Sunday .. 6 Saturday
  int Day = 1;      // day of month
  bool Today = false;
};
// The current week, from Sunday with "en" and from Monday otherwise.
std::vector<WeekDay> WeekStrip(const LocalTime& t, std::string_view lang);

// Where the lobby's parts are for a window of w×h logical units.
struct LobbyLayout {
  widgets::Rect Lang, Install;
  widgets::Rect CardNew, Name, Lecture, Free, Open;
  widgets::Rect CardJoin, Code, PasteBtn, Join;
  widgets::Rect Status;
  widgets::Rect CardClock, CardMemo, Memo, CardSteps;
};
LobbyLayout LayoutLobby(float w, float h);

class Lobby final : public Screen {
 public:
  explicit Lobby(std::shared_ptr<Context> ctx);

  std::unique_ptr<Screen> Update(const render::Input& in, double dt) override;
  void Draw(render::Renderer& r) override;
  void OnEvent(const std::any& msg) override;
  // Only the minute changes on its own, and the shell redraws for that.
  bool Ticking() const override { return false; }

  // State, for tests and the drawing code.
  const std::string& Name() const { return name_; }
  const std::string& Code() const { return code_; }
  const std::string& Memo() const { return memo_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Status() const { return msg_; }
  bool StatusBad() const { return msgBad_; }
  bool NameEditing() const { return nameOn_; }
  bool CodeFocused() const { return focus_; }
  bool MemoEditing() const { return memoOn_; }
  size_t Kept() const { return early_.size(); }

 private:
  void saveName();
  void saveMemo();
  bool nameCheck();
  void join();
  std::unique_ptr<Screen> openRoom();
  void paste();
  void setStatus(std::string key, bool bad);
  void typeInto(std::string& field, const render::Input& in, size_t limit, bool newlines);

  std::shared_ptr<Context> ctx_;
  widgets::Pointer ptr_;
  std::string code_;
  bool focus_ = false;
  std::string name_;
  bool nameOn_ = false;
  std::string kind_{kKindLecture};
  std::string msg_;  // catalogue key, or already translated text for JoinResult
  bool msgBad_ = false;
  std::string memo_;
  bool memoOn_ = false;
  std::unique_ptr<Screen> next_;
  std::vector<std::any> early_;
};

}  // namespace kivora::ui::screens
