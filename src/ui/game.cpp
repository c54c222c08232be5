/*
 * Decides, for each frame, what the window loop does. Other threads push bus messages into a
 * locked queue with Enqueue. Tick drains that queue into the current screen, notes whether the
 * input changed, computes a clamped time step, and swaps in any screen that Update returns. Tick
 * and Draw set and clear a shared dirty flag, and NeedsDraw reads it. The idle flag is atomic so
 * that Enqueue can tell the caller to wake a sleeping loop.
 */
#include "ui/game.h"

#include <algorithm>

#include "msg/records.h"

namespace kivora::ui {

Game::Game(std::unique_ptr<screens::Screen> first) : screen_(std::move(first)) {}

bool Game::Enqueue(std::any msg) {
  {
    std::lock_guard lock(mu_);
    // At the limit the oldest message is dropped, so the newest kQueueLimit messages survive a
    // flood.
    if (queue_.size() >= kQueueLimit) queue_.pop_front();
    queue_.push_back(std::move(msg));
  }
  // Read after the lock is released. A true result means the loop may be sleeping and the caller
  // must wake it.
  return idle_.load();
}

size_t Game::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Game::TickResult Game::Tick(const render::Input& in, Clock::time_point now, bool cancelled) {
  TickResult out;
  // Cancelled ticks end at once, leaving messages in the queue.
  if (cancelled) {
    out.End = true;
    return out;
  }

  std::deque<std::any> msgs;
  {
    std::lock_guard lock(mu_);
    // Swap out the whole queue under the lock and deliver outside it, so that Enqueue from other
    // threads does not block while screens handle messages.
    msgs.swap(queue_);
  }
  for (const auto& m : msgs) {
    if (m.type() == typeid(msg::ShowWindow)) out.Restore = true;
    screen_->OnEvent(m);
    dirty_ = true;
  }

  Signature sig{in.MouseX, in.MouseY, in.Down, in.Up, in.Held, in.Right, in.Touches.size()};
  // Keys, text, wheel and drops count as activity even when the pointer state is unchanged.
  if (!(sig == sig_) || !in.Keys.empty() || !in.Text.empty() || in.Wheel != 0 || !in.Dropped.empty()) {
    sig_ = sig;
    dirty_ = true;
  }

  double dt = 1.0 / 60;
  // The first tick assumes 1/60 s. Later ticks clamp the real gap, so after a 3 s stall Update
  // sees 0.25.
  if (!first_) dt = std::min(kMaxDt, std::chrono::duration<double>(now - lastTick_).count());
  lastTick_ = now;
  lastDt_ = dt;

  if (auto next = screen_->Update(in, dt)) {
    screen_ = std::move(next);
    dirty_ = true;
  }
  // Checked after a possible replacement, so the new screen's Quitting is the one that counts.
  if (screen_->Quitting()) {
    out.End = true;
    return out;
  }
  if (screen_->Animating()) dirty_ = true;

  // The idle flag turns on only after kIdleAfter with no dirty tick. Any dirty tick turns it off
  // again.
  if (dirty_ || first_) {
    lastActivity_ = now;
    idle_.store(false);
  } else if (now - lastActivity_ > kIdleAfter) {
    idle_.store(true);
  }
  first_ = false;
  cursorHidden_ = screen_->HideCursor();
  return out;
}

bool Game::NeedsDraw(Clock::time_point now, int w, int h, int minute) {
  if (w != lastW_ || h != lastH_ || minute != lastMinute_) dirty_ = true;
  if (dirty_) return true;
  // A clean screen that reports Ticking still redraws every kTickingPeriod.
  return screen_->Ticking() && now - lastDraw_ >= kTickingPeriod;
}

void Game::Draw(render::Renderer& r, Clock::time_point now, int w, int h, int minute) {
  // Records the size and minute drawn, so NeedsDraw forces a frame only when they change.
  dirty_ = false;
  lastDraw_ = now;
  lastW_ = w;
  lastH_ = h;
  lastMinute_ = minute;
  r.Clear(render::Hex(0xF7F7F5));
  screen_->Draw(r);
}

}  // namespace kivora::ui
