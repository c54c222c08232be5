/*
 * Keeps SDL2 behind one class: Open creates the window, renderer, wake event type and icon; Pump
 * turns SDL events into one render::Input per tick; Present shows a frame drawn elsewhere as an
 * ARGB buffer. SDL reports mouse and window sizes in window units, pixelRatio_ turns them into
 * device pixels and scale_ turns device pixels into the logical units screens use, and updateScale
 * recomputes both whenever the size or display changes. An event that MustWait assigns to a later
 * tick is parked in waiting_ and handled first by the next Pump. Wake pushes a registered event so
 * that a blocked Pump returns.
 */
#include "ui/sdl_window.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "ui/keys.h"
#include "ui/shell.h"

namespace kivora::ui {

Result<std::unique_ptr<SdlWindow>> SdlWindow::Open(int w, int h, int min_w, int min_h,
                                                    const std::vector<brand::Image>& icons) {
  // Let the screen saver run: a lesson app left open must not keep a screen awake.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Error::New(std::string("ui: SDL başlatılamadı: ") + SDL_GetError());
  std::unique_ptr<SdlWindow> win(new SdlWindow());
  win->waiting_ = std::make_unique<SDL_Event>();

  // Without a high-density backend (X11) the desktop's DPI setting gives the
  // scale, in quarter steps.
  float hdpi = 0;
  if (SDL_GetDisplayDPI(0, nullptr, &hdpi, nullptr) == 0 && hdpi > 0) {
    // The DPI is rounded to quarter steps and clamped to 1..4: 144 DPI gives 1.5, 120 gives 1.25
    // and 80 gives 1.
    win->dpiScale_ = std::clamp(std::round(hdpi / 96.0f * 4) / 4, 1.0f, 4.0f);
  }
  // The requested size is logical, so it is multiplied by the DPI scale: 1000 units at 1.5 opens
  // 1500 wide.
  win->win_ = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(float(w) * win->dpiScale_),
                               int(float(h) * win->dpiScale_), SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (win->win_ == nullptr) return Error::New(std::string("ui: pencere açılamadı: ") + SDL_GetError());
  win->ren_ = SDL_CreateRenderer(win->win_, -1, SDL_RENDERER_PRESENTVSYNC);
  if (win->ren_ == nullptr) return Error::New(std::string("ui: çizici kurulamadı: ") + SDL_GetError());
  // Reserves one user event type, which Wake pushes.
  win->wakeEvent_ = SDL_RegisterEvents(1);

  if (!icons.empty()) {
    // The widest of the given icons is the one used.
    const brand::Image& icon = *std::max_element(icons.begin(), icons.end(),
                                                 [](const auto& a, const auto& b) { return a.W < b.W; });
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(icon.RGBA.data()), icon.W, icon.H, 32,
                                                        icon.W * 4, SDL_PIXELFORMAT_RGBA32);
    if (s != nullptr) {
      SDL_SetWindowIcon(win->win_, s);
      SDL_FreeSurface(s);
    }
  }
  win->updateScale();
  // The minimum size is set in window units: k = scale / pixel ratio, which is 1 with a
  // high-density backend (2 / 2) and 1.5 on X11 at 144 DPI (1.5 / 1).
  const float k = win->scale_ / win->pixelRatio_;
  SDL_SetWindowMinimumSize(win->win_, int(float(min_w) * k), int(float(min_h) * k));
  SDL_StartTextInput();
  return win;
}

// SDL objects are destroyed in the reverse order of creation before SDL is shut down.
SdlWindow::~SdlWindow() {
  if (tex_ != nullptr) SDL_DestroyTexture(tex_);
  if (ren_ != nullptr) SDL_DestroyRenderer(ren_);
  if (win_ != nullptr) SDL_DestroyWindow(win_);
  SDL_Quit();
}

void SdlWindow::updateScale() {
  int ww = 0, wh = 0, ow = 0, oh = 0;
  SDL_GetWindowSize(win_, &ww, &wh);
  SDL_GetRendererOutputSize(ren_, &ow, &oh);
  // Device pixels per window unit: a 2560-pixel output in a 1280-unit window gives 2; a zero size
  // falls back to 1.
  pixelRatio_ = ww > 0 && ow > 0 ? float(ow) / float(ww) : 1;
  // A ratio above 1.01 means the backend already scales, and that ratio becomes the scale;
  // otherwise the DPI-derived scale applies.
  scale_ = pixelRatio_ > 1.01f ? pixelRatio_ : dpiScale_;
}

void SdlWindow::DeviceSize(int& w, int& h) const { SDL_GetRendererOutputSize(ren_, &w, &h); }

void SdlWindow::Wake() {
  SDL_Event e{};
  e.type = wakeEvent_;
  SDL_PushEvent(&e);
}

// Updates state kept across ticks (close flag, mouse position, held button, touches) and adds this
// event's one-tick flags, keys, text, wheel and drops to `in`.
void SdlWindow::handle(const void* ev, render::Input& in) {
  const SDL_Event& e = *static_cast<const SDL_Event*>(ev);
  switch (e.type) {
    case SDL_QUIT:
      closed_ = true;
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
      if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED) {
        updateScale();
      }
      break;
    case SDL_MOUSEMOTION:
      mouseX_ = float(e.motion.x);
      mouseY_ = float(e.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
      mouseX_ = float(e.button.x);
      mouseY_ = float(e.button.y);
      if (e.button.button == SDL_BUTTON_LEFT) {
        in.Down = true;
        held_ = true;
      } else if (e.button.button == SDL_BUTTON_RIGHT) {
        in.Right = true;
      }
      break;
    case SDL_MOUSEBUTTONUP:
      if (e.button.button == SDL_BUTTON_LEFT) {
        in.Up = true;
        held_ = false;
      }
      break;
    case SDL_MOUSEWHEEL:
      // Flipped wheels are negated so a positive value means the same direction on every device.
      in.Wheel += e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseY : e.wheel.preciseY;
      break;
    case SDL_KEYDOWN: {
      std::string name = KeyName(e.key.keysym.scancode, e.key.keysym.sym);
      // Ctrl and the GUI key both count as the modifier, so one shortcut name covers both
      // platforms.
      if (!name.empty()) in.Keys.push_back(WithModifiers(std::move(name), (e.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) != 0));
      break;
    }
    case SDL_TEXTINPUT: {
      // Control shortcuts are keys, not text; AltGr (Ctrl+Alt on Windows) still types.
      const SDL_Keymod mod = SDL_GetModState();
      if ((mod & (KMOD_CTRL | KMOD_GUI)) != 0 && (mod & KMOD_ALT) == 0) break;
      in.Text += e.text.text;
      break;
    }
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION: {
      int ww = 0, wh = 0;
      SDL_GetWindowSize(win_, &ww, &wh);
      // Finger positions come as fractions of the window: times the window size gives window
      // units, times the ratio device pixels, divided by the scale logical units. Keyed by finger
      // ID, motion replaces the earlier point.
      touches_[e.tfinger.fingerId] = render::Touch{e.tfinger.fingerId, e.tfinger.x * float(ww) * pixelRatio_ / scale_,
                                                   e.tfinger.y * float(wh) * pixelRatio_ / scale_};
      break;
    }
    case SDL_FINGERUP:
      touches_.erase(e.tfinger.fingerId);
      break;
    case SDL_DROPFILE:
      if (e.drop.file != nullptr) {
        in.Dropped.emplace_back(e.drop.file);
        // The path is copied into the string before SDL's buffer is freed.
        SDL_free(e.drop.file);
      }
      break;
    default:
      break;
  }
}

bool SdlWindow::mustWait(const SDL_Event& e, const render::Input& in) const {
  switch (e.type) {
    case SDL_MOUSEBUTTONDOWN:
      // Only left and right presses, motion, keys and text can be held back; every other event is
      // handled at once.
      return (e.button.button == SDL_BUTTON_LEFT || e.button.button == SDL_BUTTON_RIGHT) &&
             MustWait(InputEvent::kPress, "", in);
    case SDL_MOUSEMOTION:
      return MustWait(InputEvent::kMove, "", in);
    case SDL_KEYDOWN: {
      const bool ctrl = (e.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) != 0;
      return MustWait(InputEvent::kKey, WithModifiers(KeyName(e.key.keysym.scancode, e.key.keysym.sym), ctrl), in);
    }
    case SDL_TEXTINPUT:
      return MustWait(InputEvent::kText, "", in);
    default:
      return false;
  }
}

// A parked event is replayed first and counts as this tick's activity, so no idle wait follows it.
// An idle loop blocks for one event; otherwise events are taken until the deadline, and once one
// is parked the rest of the frame is slept away. The queue is then drained without blocking unless
// an event was parked.
bool SdlWindow::Pump(render::Input& in, bool idle, Clock::time_point deadline) {
  SDL_Event e;
  bool stopped = false;  // an event waits for the next tick; take no more
  auto take = [&](const SDL_Event& ev) {
    if (mustWait(ev, in)) {
      *waiting_ = ev;
      hasWaiting_ = true;
      stopped = true;
    } else {
      handle(&ev, in);
    }
  };
  if (hasWaiting_) {
    hasWaiting_ = false;
    handle(waiting_.get(), in);
  } else if (idle) {
    if (SDL_WaitEvent(&e) != 0) take(e);
  }
  if (!idle) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (stopped) {
        // Sleeping out the frame instead of taking more events keeps the parked event for the next
        // tick while keeping the frame pacing.
        SDL_Delay(Uint32(left));
        break;
      }
      if (SDL_WaitEventTimeout(&e, int(left)) != 0) take(e);
    }
  }
  while (!stopped && SDL_PollEvent(&e) != 0) take(e);

  int dw = 0, dh = 0;
  DeviceSize(dw, dh);
  // Logical size: a 2560×1600 output at scale 2 gives 1280×800.
  in.W = int(float(dw) / scale_);
  in.H = int(float(dh) / scale_);
  // Window units to device pixels, floored, then to logical units: x = 100.6 at ratio 2 and scale
  // 2 gives 201 / 2 = 100.5.
  in.MouseX = std::floor(mouseX_ * pixelRatio_) / scale_;
  in.MouseY = std::floor(mouseY_ * pixelRatio_) / scale_;
  in.Held = held_;
  in.Pressure = 1;
  in.Touches.clear();
  for (const auto& [id, t] : touches_) in.Touches.push_back(t);
  return !closed_;
}

void SdlWindow::Present(const uint8_t* argb, int stride, int w, int h) {
  // The texture is recreated only when the frame size changes; if creation fails the frame is
  // skipped, and since tex_ is then null the next call tries again.
  if (tex_ == nullptr || w != texW_ || h != texH_) {
    if (tex_ != nullptr) SDL_DestroyTexture(tex_);
    tex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    texW_ = w;
    texH_ = h;
    if (tex_ == nullptr) return;
  }
  // The texture is stretched over the whole output.
  SDL_UpdateTexture(tex_, nullptr, argb, stride);
  SDL_RenderClear(ren_);
  SDL_RenderCopy(ren_, tex_, nullptr, nullptr);
  SDL_RenderPresent(ren_);
}

void SdlWindow::Restore() {
  SDL_RestoreWindow(win_);
  SDL_RaiseWindow(win_);
}

void SdlWindow::SetCursorHidden(bool hidden) { SDL_ShowCursor(hidden ? SDL_DISABLE : SDL_ENABLE); }

Result<std::string> SdlWindow::ClipboardText() {
  // No text, a failed read and an empty string all come back as errors, so a success always
  // carries text.
  if (SDL_HasClipboardText() == SDL_FALSE) return Error::New("ui: panoda metin yok");
  char* text = SDL_GetClipboardText();
  if (text == nullptr) return Error::New(std::string("ui: pano okunamadı: ") + SDL_GetError());
  std::string out(text);
  SDL_free(text);
  if (out.empty()) return Error::New("ui: panoda metin yok");
  return out;
}

Error CopyToClipboard(std::string_view text) {
  // Without the video subsystem there is no clipboard, so this only works while a window is open.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return Error::New("ui: pano yok (pencere açık değil)");
  if (SDL_SetClipboardText(std::string(text).c_str()) != 0) return Error::New(std::string("ui: panoya yazılamadı: ") + SDL_GetError());
  return Error();
}

}  // namespace kivora::ui
