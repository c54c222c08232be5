// The window shell: opens the application window, runs the frame loop with
// one screen at a time, hands the Core's bus messages to it on the interface
// thread, and drops to on-demand redraws after two seconds without activity.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "bus/bus.h"

namespace kivora::ui {

inline constexpr int kStartWidth = 1280, kStartHeight = 800;
inline constexpr int kMinWidth = 1024, kMinHeight = 640;

// What the process entry hands to the shell.
struct Deps {
  std::shared_ptr<kivora::Bus> Bus;
  Logger Log;
  std::string Me;     // the user's fingerprint
  std::string Start;  // first screen: "setup", "uninstall" or empty (the lobby)
  std::string Link;   // an invite link from the command line, or empty
  bool Terms = false;  // the terms screen must come first
  // Values the Core read from the data directory.
  std::string Name;
  std::string Memo;
  std::set<std::string> Favorites;
};

// The message that stops the program when a built-in font cannot be read.
inline constexpr std::string_view kFontError = "ui: gömülü yazı tipi okunamadı: ";

// Opens the window and blocks until it closes: no error when the loop ended
// normally (the window was closed, a screen quit or `ctx` ended), the window
// library's error otherwise.
Error Run(const CancelToken& ctx, const Deps& deps);

// Puts `text` on the desktop's clipboard; an error while no window is open.
// Call it on the thread that runs the window (interface commands arrive there).
Error CopyToClipboard(std::string_view text);

}  // namespace kivora::ui
