/*
 * Checks the built-in icon set against its source package and checks how icons are drawn. The
 * `Frame` helper gives a transparent scale-1 `CairoRenderer`, and `Inked` counts pixels with any
 * alpha. Together they let each test assert on exact pixels. The first test compares every name in
 * `kNames` with the embedded Tabler outline SVG and with the file on disk. The others exercise
 * `PathData`, `Draw` on the built-in and on a hand-made `Set`, and `Badge`.
 */
#include "ui/icons/icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ui/render/cairo_renderer.h"

namespace kivora::ui::icons {
namespace {

using render::CairoRenderer;
using render::Hex;

std::unique_ptr<CairoRenderer> Frame(int w, int h) {
  // The font set is loaded on the first call and reused by every later frame, so each test does
  // not pay for font loading again.
  static auto fonts = *render::FontSet::Load(render::EmbeddedFonts());
  auto r = std::make_unique<CairoRenderer>(fonts);
  r->Resize(w, h, 1);
  // Starting from alpha 0 everywhere means any pixel with alpha counts as ink drawn by the test
  // itself.
  r->Clear(render::Color{0, 0, 0, 0});
  return r;
}

int Inked(CairoRenderer& r) {
  int n = 0;
  for (int y = 0; y < r.DeviceHeight(); ++y) {
    for (int x = 0; x < r.DeviceWidth(); ++x) n += r.Pixel(x, y).A > 0 ? 1 : 0;
  }
  return n;
}

TEST(Icons, EveryNameIsEmbeddedFromThePackageAndParses) {
  const Set& set = Builtin();
  EXPECT_EQ(set.size(), kNames.size());
  for (auto name : kNames) {
    SCOPED_TRACE(std::string(name));
    auto it = set.find(name);
    ASSERT_NE(it, set.end());
    EXPECT_FALSE(it->second.empty());
    // Embedded icons are keyed as "tabler/<name>.svg", so "minus" is looked up as
    // "tabler/minus.svg".
    const EmbeddedFile* f = FindEmbedded(EmbeddedIcons(), "tabler/" + std::string(name) + ".svg");
    ASSERT_NE(f, nullptr);
    // The file is read in binary mode so no line-ending translation happens, and the comparison is
    // byte for byte.
    std::ifstream in(std::string(KIVORA_SOURCE_DIR) + "/assets/node_modules/@tabler/icons/icons/outline/" +
                         std::string(name) + ".svg",
                     std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(AsChars(f->Data), want.str());
  }
}

TEST(Icons, PathDataSkipsInvisiblePaths) {
  auto d = PathData(R"(<svg><path stroke="none" d="M0 0h24v24H0z" fill="none"/><path d="M12 9v4"/>
    <path d="M12 16h.01" /></svg>)");
  EXPECT_EQ(d, (std::vector<std::string>{"M12 9v4", "M12 16h.01"}));
}

TEST(Icons, DrawScalesStrokesAndClosesClosedSubPaths) {
  auto r = Frame(48, 48);
  // An unknown name draws nothing and leaves the frame fully transparent.
  Draw(*r, "not-an-icon", Hex(0), 0, 0, 48);
  EXPECT_EQ(Inked(*r), 0);

  // "minus" is M5 12 h14: at size 48 a stroke 4 wide along y = 24, x 10..38.
  Draw(*r, "minus", Hex(0x112233), 0, 0, 48);
  EXPECT_EQ(r->Pixel(24, 24), Hex(0x112233));
  EXPECT_EQ(r->Pixel(24, 20).A, 0);
  // x = 9 is one pixel before the stroke's end at x = 10, inside the round cap of radius 2; x = 5
  // lies beyond the cap.
  EXPECT_GT(r->Pixel(9, 24).A, 100);  // round cap
  EXPECT_EQ(r->Pixel(5, 24).A, 0);

  // A closed sub-path is stroked back to its start; an open one is not.
  Set set;
  vecpath::Sub tri;
  // `Pts` holds flat x,y pairs: (2,2), (22,2), (2,22). Only the closing edge from (2,22) back to
  // (2,2) passes through x = 2, y = 12.
  tri.Pts = {2, 2, 22, 2, 2, 22};
  set["open"] = {tri};
  tri.Closed = true;
  set["closed"] = {tri};
  auto open = Frame(24, 24), closed = Frame(24, 24);
  Draw(*open, set, "open", Hex(0), 0, 0, 24);
  Draw(*closed, set, "closed", Hex(0), 0, 0, 24);
  EXPECT_EQ(open->Pixel(2, 12).A, 0);  // on the closing edge (2,22)-(2,2)
  EXPECT_GT(closed->Pixel(2, 12).A, 200);

  // Thin icons keep a stroke of at least 1.1.
  auto small = Frame(12, 12);
  Draw(*small, "minus", Hex(0), 0, 0, 12);
  // At size 12 the horizontal line lies at y = 6, so this pixel has ink only if the thinned stroke
  // still covers it.
  EXPECT_GT(small->Pixel(6, 6).A, 0);
}

TEST(Icons, BadgeIsARoundedSquareWithTheIconInside) {
  auto r = Frame(40, 40);
  // The first colour fills the rounded square and the last one strokes the icon. At 0.6 × 40 = 24
  // px, centred at offset 8, the minus line lands at y = 8 + 12 = 20.
  Badge(*r, "minus", Hex(0x00FF00), 0, 0, 40, Hex(0xFF0000));
  EXPECT_EQ(r->Pixel(0, 0).A, 0);  // corner radius 12
  EXPECT_EQ(r->Pixel(20, 4), Hex(0x00FF00));
  EXPECT_EQ(r->Pixel(20, 20), Hex(0xFF0000));  // icon at 0.6 size in the middle
}

}  // namespace
}  // namespace kivora::ui::icons
