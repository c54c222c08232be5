/*
 * Tests Game's loop logic with scripted screens. Probe counts updates and draws, records delivered
 * messages and exposes every optional flag. Plain keeps the defaults. Rig drives Tick with
 * explicit times relative to t0, so elapsed time, idleness and redraw timing are deterministic.
 * Messages go in through Enqueue and are delivered to the current screen on the next Tick.
 * NeedsDraw decides whether Draw should follow, as the window loop does.
 */
#include "ui/game.h"

#include <gtest/gtest.h>

#include "msg/records.h"
#include "ui/render/cairo_renderer.h"

namespace kivora::ui {
namespace {

using namespace std::chrono_literals;
using Clock = Game::Clock;

// A screen that records what the loop does to it.
class Probe : public screens::Screen {
 public:
  std::vector<std::any> events;
  int updates = 0, draws = 0;
  double dt = 0;
  bool ticking = true, animating = false, quitting = false, hide = false;
  std::unique_ptr<Screen> next;

  // Moves next out, so a queued replacement is handed over once and later updates return nullptr.
  std::unique_ptr<Screen> Update(const render::Input&, double d) override {
    ++updates;
    dt = d;
    return std::move(next);
  }
  void Draw(render::Renderer&) override { ++draws; }
  void OnEvent(const std::any& m) override { events.push_back(m); }
  bool Ticking() const override { return ticking; }
  bool Animating() const override { return animating; }
  bool Quitting() const override { return quitting; }
  bool HideCursor() const override { return hide; }
};

// A screen that overrides nothing optional.
class Plain : public screens::Screen {
 public:
  std::unique_ptr<Screen> Update(const render::Input&, double) override { return nullptr; }
  void Draw(render::Renderer&) override {}
};

// Fonts are loaded once and shared by every renderer in these tests.
std::shared_ptr<render::FontSet> Fonts() {
  static auto fonts = *render::FontSet::Load(render::EmbeddedFonts());
  return fonts;
}

struct Rig {
  Probe* probe;
  Game game;
  Clock::time_point t0 = Clock::now();
  Rig() : Rig(std::make_unique<Probe>()) {}
  // Keeps the raw pointer before ownership of the screen moves into Game.
  explicit Rig(std::unique_ptr<Probe> p) : probe(p.get()), game(std::move(p)) {}
  // The last argument is the cancel flag; the cancelled case below passes true.
  Game::TickResult At(std::chrono::nanoseconds d, const render::Input& in = {}) { return game.Tick(in, t0 + d, false); }
  // A tick followed by a draw when one is due, as the window loop does.
  void Frame(std::chrono::nanoseconds d, const render::Input& in = {}) {
    At(d, in);
    if (game.NeedsDraw(t0 + d, 10, 10, 0)) game.Draw(renderer, t0 + d, 10, 10, 0);
  }
  render::CairoRenderer renderer{Fonts()};
};

TEST(Game, QueueKeepsTheNewest4096InOrder) {
  Rig rig;
  // 4097 messages (0 to 4096) go in; the oldest is dropped to stay at the limit.
  for (int i = 0; i <= 4096; ++i) rig.game.Enqueue(i);
  EXPECT_EQ(rig.game.Queued(), kQueueLimit);
  rig.At(0ns);
  ASSERT_EQ(rig.probe->events.size(), kQueueLimit);
  EXPECT_EQ(std::any_cast<int>(rig.probe->events.front()), 1);  // the first one was dropped
  for (size_t i = 0; i < kQueueLimit; ++i) EXPECT_EQ(std::any_cast<int>(rig.probe->events[i]), int(i) + 1);
  EXPECT_EQ(rig.game.Queued(), 0u);
}

TEST(Game, ShowWindowRestoresAndIsDeliveredToo) {
  Rig rig;
  rig.game.Enqueue(msg::ShowWindow{});
  // ShowWindow sets Restore on the tick that delivers it, and it still reaches the screen.
  EXPECT_TRUE(rig.At(0ns).Restore);
  EXPECT_EQ(rig.probe->events.size(), 1u);
  EXPECT_FALSE(rig.At(16ms).Restore);
}

TEST(Game, ElapsedTimeStartsAtOneSixtiethAndIsCapped) {
  Rig rig;
  // The first tick has no previous time, so dt is 1/60 whatever the clock says.
  rig.At(5s);
  EXPECT_DOUBLE_EQ(rig.probe->dt, 1.0 / 60);
  rig.At(5s + 10ms);
  EXPECT_NEAR(rig.probe->dt, 0.010, 1e-9);
  // About 3.99 s since the last tick, cut down to kMaxDt.
  rig.At(9s);
  EXPECT_DOUBLE_EQ(rig.probe->dt, kMaxDt);
}

TEST(Game, IdleAfterTwoQuietSecondsAndAwakeOnActivity) {
  Rig rig;
  render::Input still;
  still.MouseX = 10;
  rig.Frame(0ns, still);
  EXPECT_FALSE(rig.game.Idle());
  rig.Frame(1s, still);
  rig.Frame(2s, still);
  EXPECT_FALSE(rig.game.Idle());  // not more than 2 s yet
  // Idle requires strictly more than two seconds with the same input.
  rig.Frame(2s + 1ms, still);
  EXPECT_TRUE(rig.game.Idle());
  // Enqueue returns true only when the loop is idle and must be woken.
  EXPECT_TRUE(rig.game.Enqueue(std::string("wake")));  // the caller must wake the loop
  rig.Frame(2100ms, still);  // the message counts as activity
  EXPECT_FALSE(rig.game.Idle());
  rig.Frame(4200ms, still);
  EXPECT_TRUE(rig.game.Idle());
  render::Input moved = still;
  moved.MouseX = 11;
  rig.Frame(4300ms, moved);
  EXPECT_FALSE(rig.game.Idle());
  EXPECT_FALSE(rig.game.Enqueue(std::string("no wake needed")));

  // Keys, text, wheel and drops are activity even when the pointer rests.
  struct {
    const char* what;
    render::Input in;
  } inputs[4];
  inputs[0] = {"key", still};
  inputs[0].in.Keys = {"A"};
  inputs[1] = {"text", still};
  inputs[1].in.Text = "a";
  inputs[2] = {"wheel", still};
  inputs[2].in.Wheel = 1;
  inputs[3] = {"drop", still};
  inputs[3].in.Dropped = {"/tmp/x.pdf"};
  auto t = 10s;
  // For each input: three quiet seconds make the loop idle, then one frame with that input must
  // wake it.
  for (const auto& i : inputs) {
    rig.Frame(t, still);
    t += 3s;
    rig.Frame(t, still);
    ASSERT_TRUE(rig.game.Idle()) << i.what;
    rig.Frame(t + 1ms, i.in);
    EXPECT_FALSE(rig.game.Idle()) << i.what;
  }
}

TEST(Game, FramesAreDrawnWhenDirtyOrEvery250msForTickingScreens) {
  render::CairoRenderer r(Fonts());
  for (bool ticking : {true, false}) {
    SCOPED_TRACE(ticking);
    Rig rig;
    rig.probe->ticking = ticking;
    rig.At(0ns);
    // The first frame is always due.
    EXPECT_TRUE(rig.game.NeedsDraw(rig.t0, 100, 100, 7));  // first frame
    rig.game.Draw(r, rig.t0, 100, 100, 7);
    EXPECT_EQ(rig.probe->draws, 1);
    rig.At(100ms);
    EXPECT_FALSE(rig.game.NeedsDraw(rig.t0 + 100ms, 100, 100, 7));
    rig.At(260ms);
    // 260 ms after the last draw, more than 250 ms have passed, which only a ticking screen
    // redraws for.
    EXPECT_EQ(rig.game.NeedsDraw(rig.t0 + 260ms, 100, 100, 7), ticking);
    EXPECT_TRUE(rig.game.NeedsDraw(rig.t0 + 260ms, 100, 101, 7));  // resized
    rig.game.Draw(r, rig.t0 + 260ms, 100, 101, 7);
    // A changed last argument alone makes a draw due.
    EXPECT_TRUE(rig.game.NeedsDraw(rig.t0 + 270ms, 100, 101, 8));  // the minute turned
    rig.game.Draw(r, rig.t0 + 270ms, 100, 101, 8);
    rig.game.Enqueue(1);
    rig.At(280ms);
    EXPECT_TRUE(rig.game.NeedsDraw(rig.t0 + 280ms, 100, 101, 8));  // a message makes it dirty
  }
  // A screen that does not say is treated as ticking.
  Game plain(std::make_unique<Plain>());
  const auto t0 = Clock::now();
  plain.Tick({}, t0, false);
  plain.Draw(r, t0, 10, 10, 0);
  plain.Tick({}, t0 + 300ms, false);
  EXPECT_TRUE(plain.NeedsDraw(t0 + 300ms, 10, 10, 0));
  EXPECT_FALSE(plain.CursorHidden());
}

TEST(Game, AnimatingKeepsTheLoopAwake) {
  Rig rig;
  rig.probe->animating = true;
  render::CairoRenderer r(Fonts());
  // An animating screen never idles and needs a frame at every tick.
  for (auto t : {0s, 1s, 3s, 10s}) {
    rig.At(t);
    EXPECT_FALSE(rig.game.Idle());
    EXPECT_TRUE(rig.game.NeedsDraw(rig.t0 + t, 10, 10, 0));
    rig.game.Draw(r, rig.t0 + t, 10, 10, 0);
  }
}

TEST(Game, ScreensReplaceThemselvesQuitAndHideTheCursor) {
  Rig rig;
  auto second = std::make_unique<Probe>();
  Probe* two = second.get();
  rig.probe->next = std::move(second);
  rig.At(0ns);
  // Update's returned screen becomes current on the same tick.
  EXPECT_EQ(&rig.game.Current(), two);
  rig.game.Enqueue(5);
  rig.At(10ms);
  EXPECT_EQ(two->events.size(), 1u);  // messages go to the current screen
  two->hide = true;
  rig.At(20ms);
  EXPECT_TRUE(rig.game.CursorHidden());
  EXPECT_FALSE(rig.At(30ms).End);
  two->quitting = true;
  EXPECT_TRUE(rig.At(40ms).End);

  Rig cancelled;
  // Cancelling ends the loop without updating the screen.
  EXPECT_TRUE(cancelled.game.Tick({}, Clock::now(), true).End);
  EXPECT_EQ(cancelled.probe->updates, 0);
}

}  // namespace
}  // namespace kivora::ui
