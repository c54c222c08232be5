// The SDL2 window backend of the shell (SDL also serves Windows). Everything
// SDL-specific stays behind this class: window and renderer, the scale
// factor, events turned into Input, presenting frames, the clipboard.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "ui/brand/brand.h"
#include "ui/render/types.h"

union SDL_Event;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace kivora::ui {

class SdlWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // A resizable window of w×h logical units (at least min_w×min_h) with
  // vertical sync, an empty title and the given icons.
  static Result<std::unique_ptr<SdlWindow>> Open(int w, int h, int min_w, int min_h,
                                                 const std::vector<brand::Image>& icons);
  ~SdlWindow();
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  // Collects events into the next tick's Input: waits until `deadline`, or
  // until any event when `idle`. False once the window was closed.
  bool Pump(render::Input& in, bool idle, Clock::time_point deadline);
  // Wakes a Pump that waits; safe from any thread.
  void Wake();

  float Scale() const { return scale_; }
  void DeviceSize(int& w, int& h) const;
  void Present(const uint8_t* argb, int stride, int w, int h);
  void Restore();
  void SetCursorHidden(bool hidden);
  // The clipboard's text; an error when there is none or it cannot be read.
  Result<std::string> ClipboardText();

 private:
  SdlWindow() = default;
  void updateScale();
  void handle(const void* event, render::Input& in);
  // The tick-splitting rule of MustWait for one SDL event.
  bool mustWait(const SDL_Event& e, const render::Input& in) const;

  SDL_Window* win_ = nullptr;
  SDL_Renderer* ren_ = nullptr;
  SDL_Texture* tex_ = nullptr;
  int texW_ = 0, texH_ = 0;
  uint32_t wakeEvent_ = 0;
  float scale_ = 1, pixelRatio_ = 1, dpiScale_ = 1;
  bool closed_ = false;
  bool held_ = false;
  float mouseX_ = 0, mouseY_ = 0;
  std::map<int64_t, render::Touch> touches_;
  // An event held back for the next tick (see MustWait).
  std::unique_ptr<SDL_Event> waiting_;
  bool hasWaiting_ = false;
};

}  // namespace kivora::ui
