// Frame costs of the window: a full lobby frame, and 20,000 polylines (a
// busy board) at 1280×800, both on the Cairo renderer the window uses.
#include <benchmark/benchmark.h>

#include <random>

#include "bus/bus.h"
#include "i18n/i18n.h"
#include "ui/render/cairo_renderer.h"
#include "ui/screens/lobby.h"

namespace kivora::ui {
namespace {

// Loaded once and shared by every benchmark and iteration, so font loading stays out of the
// timings.
std::shared_ptr<render::FontSet> Fonts() {
  static auto fonts = *render::FontSet::Load(render::EmbeddedFonts());
  return fonts;
}

void BM_LobbyFrame(benchmark::State& state) {
  // The argument is a percentage: 200 gives scale 2.0 and a 2560×1600 pixel buffer.
  const float scale = float(state.range(0)) / 100;
  i18n::SetLang("tr");
  auto ctx = std::make_shared<screens::Context>();
  ctx->Bus = std::make_shared<Bus>();
  ctx->SavedName = "Ayşe Öğretmen";
  ctx->SavedMemo = "Pazartesi: kesirler, 5-B sınıfı\nSalı: geometri tekrar\nÇarşamba: deneme sınavı";
  screens::Lobby lobby(ctx);
  render::CairoRenderer r(Fonts());
  r.Resize(int(1280 * scale), int(800 * scale), scale);
  for (auto _ : state) {
    r.BeginFrame();
    r.Clear(render::Hex(0xF7F7F5));
    lobby.Draw(r);
    benchmark::DoNotOptimize(r.Pixels());
  }
}
BENCHMARK(BM_LobbyFrame)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_Polylines20k(benchmark::State& state) {
  const int points = int(state.range(0));
  // Fixed seed, so every run and every argument draws the same random walks.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> x(0, 1280), y(0, 800), step(-12, 12);
  std::vector<std::vector<float>> lines(20000);
  for (auto& l : lines) {
    float px = x(rng), py = y(rng);
    // Each line starts at a random point and takes steps of up to 12 pixels on each axis, packed
    // as x, y pairs.
    for (int i = 0; i < points; ++i) {
      l.push_back(px);
      l.push_back(py);
      px += step(rng);
      py += step(rng);
    }
  }
  render::CairoRenderer r(Fonts());
  r.Resize(1280, 800, 1);
  const render::Color ink = render::Hex(0x0565A8);
  for (auto _ : state) {
    r.BeginFrame();
    r.Clear(render::Hex(0xFFFEFD));
    // Each polyline is drawn 3 wide in the same ink color.
    for (const auto& l : lines) r.Polyline(l, 3, ink);
    benchmark::DoNotOptimize(r.Pixels());
  }
  // Items are polylines, so the rate reads as lines per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * 20000);
}
BENCHMARK(BM_Polylines20k)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivora::ui
