// What every screen shares for the life of the window: the bus, the user, the
// values last saved through the Core, and the few platform services screens
// call directly (clipboard, clock).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "bus/bus.h"
#include "ui/screens/screen.h"
#include "ui/widgets/theme.h"

namespace kivora::ui::screens {

// A wall-clock reading in local time.
struct LocalTime {
  int Year = 1970, Month = 1, Day = 1;  // Month 1..12
  int Weekday = 4;                      // 0 Sunday .. 6 Saturday
  int Hour = 0, Minute = 0;
};
LocalTime Now();

struct Context {
  std::shared_ptr<kivora::Bus> Bus;
  std::string Me;  // the user's fingerprint
  // The display name and planner text as last saved; screens compare against
  // them before publishing, and a fresh lobby starts from them.
  std::string SavedName;
  std::string SavedMemo;
  std::set<std::string> Favorites;
  const widgets::Theme* Theme = &widgets::Default();
  // Reads the clipboard's text; unset when there is no clipboard.
  std::function<Result<std::string>()> Paste;
  // Set when installation is offered: the setup screen, whose follow-up is a
  // fresh lobby.
  std::function<std::unique_ptr<Screen>(std::shared_ptr<Context>)> Setup;
  std::function<LocalTime()> Clock = Now;

  void Publish(std::string_view topic, const std::any& v) const {
    if (Bus) Bus->Publish(topic, v);
  }
};

}  // namespace kivora::ui::screens
