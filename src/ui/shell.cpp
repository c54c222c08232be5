/*
 * Runs the interface: it loads the fonts and renderer, builds the context shared by all screens,
 * starts Game on the lobby, opens the window, and feeds messages from five bus topics into Game,
 * waking the window for each one queued. A background ticker wakes an idle loop every ticking
 * period so the clock and ticking screens still redraw. The frame loop paces ticks at 60 per
 * second, blocks while Game is idle, and draws only when Game asks for it. Cleanup runs through
 * local destructors in reverse order: the ticker stops first and the bus subscriptions end, and
 * both happen before the window and the game are destroyed.
 */
#include "ui/shell.h"

#include <cstdlib>
#include <ctime>

#include "msg/records.h"
#include "ui/brand/brand.h"
#include "ui/game.h"
#include "ui/profile.h"
#include "ui/render/cairo_renderer.h"
#include "ui/screens/lobby.h"
#include "ui/sdl_window.h"
#include "ui/trace.h"

namespace kivora::ui {
namespace {

// An unset variable gives an empty string, which is passed on unchanged.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The local minute goes to NeedsDraw and Draw, so the clock redraws when it turns.
int WallMinute() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_min;
}

}  // namespace

Error Run(const CancelToken& ctx, const Deps& deps) {
  CpuProfile profile(Env("KIVORA_CPUPROFILE"), kProfileSpan, deps.Log);

  auto fonts = render::FontSet::Load(render::EmbeddedFonts());
  if (!fonts) return Error::Wrap(fonts.error(), std::string(kFontError) + fonts.error().Text());
  render::CairoRenderer renderer(*fonts);
  // A starting size only; the loop resizes to the device size and scale before each drawing.
  renderer.Resize(kStartWidth, kStartHeight, 1);

  auto sc = std::make_shared<screens::Context>();
  sc->Bus = deps.Bus;
  sc->Me = deps.Me;
  sc->SavedName = deps.Name;
  sc->SavedMemo = deps.Memo;
  sc->Favorites = deps.Favorites;
  // The setup, uninstall and terms screens arrive with installation and the
  // terms; until then every start shows the lobby.
  Game game(std::make_unique<screens::Lobby>(sc));

  auto win = SdlWindow::Open(kStartWidth, kStartHeight, kMinWidth, kMinHeight, brand::Icons());
  if (!win) return win.error();
  SdlWindow& window = **win;
  // Captures the window by reference, so Paste is usable only while this window exists.
  sc->Paste = [&window] { return window.ClipboardText(); };

  CommandTrace trace(*deps.Bus, Env("KIVORA_UI_TRACE"));
  std::vector<Bus::Unsubscribe> subs;
  for (auto topic : {kTopicAuthz, kTopicRoom, kTopicNet, kTopicMedia, kTopicBoard}) {
    subs.push_back(deps.Bus->Subscribe(topic, [&game, &window](const std::any& m) {
      // The window is woken only when Enqueue reports true for the message.
      if (game.Enqueue(m)) window.Wake();
    }));
  }
  // Declared after the window and the game, so it is destroyed before them, ending the callbacks
  // that use them on every return path.
  struct Unsubscribe {
    std::vector<Bus::Unsubscribe>& subs;
    ~Unsubscribe() {
      for (auto& u : subs) u();
    }
  } unsubscribe{subs};
  // The invite link is queued before the first tick, so the lobby gets it like any other message.
  if (!deps.Link.empty()) game.Enqueue(msg::InviteLink{deps.Link});

  // While idle the loop sleeps; this ticker wakes it every 250 ms so ticking
  // screens and the clock still redraw.
  CancelSource stop(ctx);
  // Cancellation wakes a blocked Pump so the next Tick sees ctx.Cancelled().
  auto woken = ctx.OnCancel([&window] { window.Wake(); });
  TaskGroup ticker;
  CancelToken stopTok = stop.Token();
  ticker.Go([&game, &window, stopTok] {
    RunEvery(stopTok, kTickingPeriod, [&] {
      if (game.Idle()) window.Wake();
    });
  });
  struct StopTicker {
    CancelSource& stop;
    TaskGroup& ticker;
    ~StopTicker() {
      stop.Cancel();
      ticker.Wait();
    }
  } stopTicker{stop, ticker};

  // 1,000,000,000 / 60 = 16,666,666 ns per frame.
  constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 60);
  auto deadline = Game::Clock::now();
  bool cursorHidden = false;
  for (;;) {
    render::Input in;
    deadline += kFrame;
    const auto now0 = Game::Clock::now();
    // A late loop restarts the schedule from now instead of running catch-up ticks.
    if (deadline < now0) deadline = now0;
    // While Game is idle Pump blocks for an event and the deadline does not apply.
    if (!window.Pump(in, game.Idle(), deadline)) break;
    const auto now = Game::Clock::now();
    auto tick = game.Tick(in, now, ctx.Cancelled());
    if (tick.End) break;
    if (tick.Restore) window.Restore();
    if (game.CursorHidden() != cursorHidden) {
      cursorHidden = game.CursorHidden();
      window.SetCursorHidden(cursorHidden);
    }
    int dw = 0, dh = 0;
    window.DeviceSize(dw, dh);
    const int minute = WallMinute();
    // Frames are drawn only when Game asks, at the current device size and scale.
    if (game.NeedsDraw(now, dw, dh, minute)) {
      renderer.Resize(dw, dh, window.Scale());
      renderer.BeginFrame();
      game.Draw(renderer, now, dw, dh, minute);
      window.Present(renderer.Pixels(), renderer.Stride(), renderer.DeviceWidth(), renderer.DeviceHeight());
    }
    // After an idle tick the schedule restarts from now, so the first frame after waking gets a
    // full frame's time.
    if (game.Idle()) deadline = Game::Clock::now();
  }
  return {};
}

}  // namespace kivora::ui
