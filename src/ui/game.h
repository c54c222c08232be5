// The frame loop's decisions, apart from any window library: the bus message
// queue, activity and idle tracking, screen replacement, and when a frame is
// due. The window backend feeds it input and time and draws when it says so.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "ui/render/types.h"
#include "ui/screens/screen.h"

namespace kivora::ui {

inline constexpr size_t kQueueLimit = 4096;
inline constexpr auto kIdleAfter = std::chrono::seconds(2);
inline constexpr auto kTickingPeriod = std::chrono::milliseconds(250);
inline constexpr double kMaxDt = 0.25;

class Game {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Game(std::unique_ptr<screens::Screen> first);

  // Called on any thread (bus handlers). Keeps at most kQueueLimit messages,
  // dropping the oldest. True when the loop is idle and must be woken.
  bool Enqueue(std::any msg);
  size_t Queued() const;

  struct TickResult {
    bool End = false;      // the loop ends (context over or the screen quits)
    bool Restore = false;  // a ShowWindow message came: restore the window
  };
  // One tick: delivers queued messages, updates the screen with `in`.
  TickResult Tick(const render::Input& in, Clock::time_point now, bool cancelled);

  // Whether a frame is due for a window of w×h whose wall clock shows `minute`.
  bool NeedsDraw(Clock::time_point now, int w, int h, int minute);
  // Fills the frame and lets the screen draw; the caller resets the clips.
  void Draw(render::Renderer& r, Clock::time_point now, int w, int h, int minute);

  bool Idle() const { return idle_.load(); }
  bool CursorHidden() const { return cursorHidden_; }
  screens::Screen& Current() { return *screen_; }
  // The seconds the last Update was given.
  double LastDt() const { return lastDt_; }

 private:
  struct Signature {
    float x = -1, y = -1;
    bool down = false, up = false, held = false, right = false;
    size_t touches = 0;
    bool operator==(const Signature&) const = default;
  };

  std::unique_ptr<screens::Screen> screen_;
  mutable std::mutex mu_;
  std::deque<std::any> queue_;
  std::atomic<bool> idle_{false};

  bool first_ = true;
  bool dirty_ = true;
  Signature sig_;
  Clock::time_point lastTick_{}, lastActivity_{}, lastDraw_{};
  int lastW_ = -1, lastH_ = -1, lastMinute_ = -1;
  bool cursorHidden_ = false;
  double lastDt_ = 0;
};

}  // namespace kivora::ui
