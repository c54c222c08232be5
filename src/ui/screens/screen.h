// The contract between the shell and a screen. The shell calls Update once per
// tick and Draw when a frame is due, both on the interface thread; the
// optional capabilities have the defaults a screen gets by not overriding them.
#pragma once

#include <any>
#include <memory>

#include "ui/render/types.h"

namespace kivora::ui::screens {

class Screen {
 public:
  virtual ~Screen() = default;

  // `dt`: seconds since the previous tick. A returned screen replaces this one
  // from the next tick on.
  virtual std::unique_ptr<Screen> Update(const render::Input& in, double dt) = 0;
  virtual void Draw(render::Renderer& r) = 0;

  // A bus message, delivered on the interface thread; dropped by default.
  virtual void OnEvent(const std::any& msg) { (void)msg; }
  // True ends the frame loop and closes the window.
  virtual bool Quitting() const { return false; }
  // True keeps the loop awake (activity every tick).
  virtual bool Animating() const { return false; }
  // True redraws at least every 250 ms even without activity.
  virtual bool Ticking() const { return true; }
  virtual bool HideCursor() const { return false; }
};

}  // namespace kivora::ui::screens
