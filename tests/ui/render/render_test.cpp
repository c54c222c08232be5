#include <gtest/gtest.h>
#include <hb-ft.h>
#include <hb.h>

#include <cmath>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "ui/render/cairo_renderer.h"
#include "ui/render/fonts.h"

namespace kivora::ui::render {
namespace {

std::shared_ptr<FontSet> Fonts() {
  static std::shared_ptr<FontSet> fonts = [] {
    auto f = FontSet::Load(EmbeddedFonts());
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return *f;
  }();
  return fonts;
}

const Color kRed = Hex(0xFF0000);

// A transparent frame of w×h device pixels at `scale`.
std::unique_ptr<CairoRenderer> Frame(int w, int h, float scale = 1) {
  auto r = std::make_unique<CairoRenderer>(Fonts());
  r->Resize(w, h, scale);
  r->Clear(Color{0, 0, 0, 0});
  return r;
}

int Alpha(CairoRenderer& r, int x, int y) { return r.Pixel(x, y).A; }

int Inked(CairoRenderer& r, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += r.Pixel(x, y).A > 0 ? 1 : 0;
  }
  return n;
}

TEST(Rect, ContainsLeftAndTopEdgesOnly) {
  const Rect r{10, 20, 30, 40};
  struct {
    float x, y;
    bool in;
  } cases[] = {{10, 20, true}, {39.99f, 59.99f, true}, {40, 30, false}, {20, 60, false}, {9.99f, 30, false},
               {20, 19.99f, false}};
  for (const auto& c : cases) EXPECT_EQ(r.Contains(c.x, c.y), c.in) << c.x << "," << c.y;
}

TEST(Renderer, FillRectIsAntiAliasedAtHalfPixels) {
  auto r = Frame(60, 40);
  r->FillRect(Rect{10.5f, 10, 20, 20}, kRed, 0);
  EXPECT_NEAR(Alpha(*r, 10, 15), 128, 2);  // half covered
  EXPECT_EQ(Alpha(*r, 11, 15), 255);
  EXPECT_NEAR(Alpha(*r, 30, 15), 128, 2);
  EXPECT_EQ(Alpha(*r, 31, 15), 0);
  EXPECT_EQ(r->Pixel(20, 20), kRed);
}

TEST(Renderer, RoundedCornersAreQuadraticAndClampedToHalfTheSide) {
  // At scale 10 the 10-unit corner of a 40×20 rectangle (radius 100 clamps to
  // H/2 = 10) spans 100 device pixels. A quadratic corner with its control
  // point at the corner passes (2.5, 2.5); a circular one would pass (2.93, 2.93).
  auto r = Frame(400, 200, 10);
  r->FillRect(Rect{0, 0, 40, 20}, kRed, 100);
  EXPECT_EQ(Alpha(*r, 27, 27), 255);  // inside the quadratic corner, outside a circle
  EXPECT_EQ(Alpha(*r, 22, 22), 0);
  EXPECT_EQ(Alpha(*r, 0, 0), 0);
  EXPECT_EQ(Alpha(*r, 200, 0), 255);  // straight top edge
  EXPECT_GT(Alpha(*r, 0, 100), 250);  // the side is rounded over its whole height
  EXPECT_EQ(Alpha(*r, 2, 40), 0);
  EXPECT_EQ(Alpha(*r, 2, 60), 0);
}

TEST(Renderer, StrokesLinesAndRectangles) {
  auto r = Frame(60, 60);
  r->StrokeRect(Rect{10, 10, 40, 40}, kRed, 2);
  EXPECT_EQ(Alpha(*r, 10, 30), 255);  // on the left edge
  EXPECT_EQ(Alpha(*r, 30, 30), 0);    // inside stays empty
  r->Line(0, 55, 60, 55, 2, kRed);
  EXPECT_EQ(Alpha(*r, 30, 55), 255);
  EXPECT_EQ(Alpha(*r, 30, 57), 0);
}

TEST(Renderer, PolylineHasRoundCapsAndJoins) {
  auto r = Frame(100, 100);
  const float line[] = {20, 20, 80, 20, 80, 80};
  r->Polyline(line, 10, kRed);
  EXPECT_GT(Alpha(*r, 16, 20), 200);  // round cap reaches 5 past the end point
  EXPECT_EQ(Alpha(*r, 16, 15), 0);    // but not into the corner of a square cap
  EXPECT_GT(Alpha(*r, 83, 16), 0);    // round join: beyond a bevel's edge
  EXPECT_EQ(Alpha(*r, 84, 15), 0);    // short of a miter's point

  auto empty = Frame(20, 20);
  const float one[] = {10, 10};
  empty->Polyline(one, 10, kRed);
  EXPECT_EQ(Inked(*empty, 0, 0, 20, 20), 0);
  // Two equal points still draw a dot: icons use such dots.
  const float dot[] = {10, 10, 10, 10};
  empty->Polyline(dot, 6, kRed);
  EXPECT_EQ(Alpha(*empty, 10, 10), 255);
}

TEST(Renderer, CircleFilledOrRing) {
  auto r = Frame(60, 60);
  r->Circle(20, 20, 10, kRed, true);
  EXPECT_EQ(Alpha(*r, 20, 20), 255);
  r->Circle(40, 40, 10, kRed, false);
  EXPECT_EQ(Alpha(*r, 40, 40), 0);
  EXPECT_GT(Alpha(*r, 49, 40), 150);  // the ring, 1.5 wide, at radius 10
  EXPECT_EQ(Alpha(*r, 46, 40), 0);
}

TEST(Renderer, PolygonsAndPathsFillByNonZeroWinding) {
  auto r = Frame(100, 50);
  const float two[] = {0, 0, 10, 10};
  r->FillPolygon(two, kRed);
  EXPECT_EQ(Inked(*r, 0, 0, 100, 50), 0);
  const float tri[] = {0, 0, 20, 0, 0, 20};
  r->FillPolygon(tri, kRed);
  EXPECT_EQ(Alpha(*r, 3, 3), 255);
  EXPECT_EQ(Alpha(*r, 17, 17), 0);

  // Same orientation: the inner square is filled; opposite: it is a hole.
  std::vector<std::vector<float>> same = {{30, 5, 70, 5, 70, 45, 30, 45}, {40, 15, 60, 15, 60, 35, 40, 35}, {1, 1}};
  std::vector<std::vector<float>> hole = {{30, 5, 70, 5, 70, 45, 30, 45}, {40, 15, 40, 35, 60, 35, 60, 15}};
  auto a = Frame(100, 50);
  a->FillPaths(same, kRed);
  EXPECT_EQ(Alpha(*a, 50, 25), 255);
  EXPECT_EQ(Alpha(*a, 33, 25), 255);
  auto b = Frame(100, 50);
  b->FillPaths(hole, kRed);
  EXPECT_EQ(Alpha(*b, 50, 25), 0);
  EXPECT_EQ(Alpha(*b, 33, 25), 255);
}

TEST(Renderer, ClipStackIntersectsAndPops) {
  auto r = Frame(100, 100);
  r->Clip(Rect{10, 10, 50, 50});
  r->Clip(Rect{30, 30, 50, 50});
  r->Clear(kRed);  // only the intersection 30..60
  EXPECT_EQ(Alpha(*r, 45, 45), 255);
  EXPECT_EQ(Alpha(*r, 20, 20), 0);
  EXPECT_EQ(Alpha(*r, 70, 70), 0);
  r->Unclip();
  r->FillRect(Rect{0, 0, 100, 100}, Hex(0x0000FF), 0);
  EXPECT_EQ(r->Pixel(20, 20), Hex(0x0000FF));
  EXPECT_EQ(Alpha(*r, 70, 70), 0);
  r->Unclip();
  r->Unclip();  // one more than pushed: harmless
  r->FillRect(Rect{0, 0, 100, 100}, Hex(0x00FF00), 0);
  EXPECT_EQ(r->Pixel(90, 90), Hex(0x00FF00));

  r->Clip(Rect{0, 0, 10, 10});
  r->BeginFrame();  // a new frame starts without clips
  r->FillRect(Rect{0, 0, 100, 100}, kRed, 0);
  EXPECT_EQ(r->Pixel(90, 90), kRed);
}

TEST(Renderer, ImagesAreValidatedStoredAndScaledLinearly) {
  auto r = Frame(100, 20);
  const Bytes redBlue = {255, 0, 0, 255, 0, 0, 255, 255};
  struct {
    int w, h;
    size_t len;
  } bad[] = {{0, 1, 0}, {2, 1, 7}, {2, 1, 9}, {8193, 1, 8193 * 4}, {1, -1, 4}};
  for (const auto& b : bad) {
    r->UploadImage("x", Bytes(b.len, 255), b.w, b.h);
    EXPECT_EQ(r->Images(), 0u) << b.w << "x" << b.h << " len " << b.len;
  }
  r->Image("x", Rect{0, 0, 100, 20});  // nothing stored: nothing drawn
  EXPECT_EQ(Inked(*r, 0, 0, 100, 20), 0);

  r->UploadImage("x", redBlue, 2, 1);
  ASSERT_EQ(r->Images(), 1u);
  r->Image("x", Rect{0, 0, 100, 0});  // empty rect
  EXPECT_EQ(Inked(*r, 0, 0, 100, 20), 0);
  r->Image("x", Rect{0, 0, 100, 20});
  EXPECT_EQ(r->Pixel(2, 10), kRed);
  EXPECT_EQ(r->Pixel(97, 10), Hex(0x0000FF));
  Color mid = r->Pixel(50, 10);  // linear filtering blends the two texels
  EXPECT_NEAR(mid.R, 128, 8);
  EXPECT_NEAR(mid.B, 128, 8);

  // Same size: rewritten in place; another size: replaced.
  r->UploadImage("x", Bytes{0, 255, 0, 255, 0, 255, 0, 255}, 2, 1);
  r->Image("x", Rect{0, 0, 100, 20});
  EXPECT_EQ(r->Pixel(50, 10), Hex(0x00FF00));
  r->UploadImage("x", Bytes(4, 255), 1, 1);
  EXPECT_EQ(r->Images(), 1u);
  r->Image("x", Rect{0, 0, 100, 20});
  EXPECT_EQ(r->Pixel(50, 10), Hex(0xFFFFFF));
}

// Advance of `s` shaped by HarfBuzz over FreeType's own metrics of one face.
double HarfBuzzAdvance(std::string_view file, std::string_view s, double px) {
  const EmbeddedFile* f = FindEmbedded(EmbeddedFonts(), file);
  EXPECT_NE(f, nullptr) << file;
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face face;
  EXPECT_EQ(FT_New_Memory_Face(lib, f->Data.data(), FT_Long(f->Data.size()), 0, &face), 0);
  FT_Set_Char_Size(face, 0, FT_F26Dot6(px * 64), 72, 72);
  hb_font_t* font = hb_ft_font_create_referenced(face);
  hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING);
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, s.data(), int(s.size()), 0, int(s.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  double adv = 0;
  for (unsigned i = 0; i < n; ++i) adv += pos[i].x_advance / 64.0;
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return adv;
}

TEST(Text, AdvanceWidthsMatchHarfBuzz) {
  auto r = Frame(10, 10);
  struct {
    Font f;
    const char* file;
    const char* s;
  } cases[] = {
      {kSans, "lexend-latin-400-normal.woff2", "Kivora lesson AVATAR"},
      {kHeading, "lexend-latin-700-normal.woff2", "New room"},
      {kMono, "JetBrainsMono-Regular.ttf", "abc/def/GHIJ-2345"},
      {kSerif | kBold, "noto-serif-latin-700-normal.woff2", "Serif heading"},
      {kHand, "caveat-latin-400-normal.woff2", "hand written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_NEAR(r->TextWidth(c.s, c.f, 20), HarfBuzzAdvance(c.file, c.s, 20), 0.02 * std::strlen(c.s));
  }
  // Kerning is applied: "AV" is narrower than its letters apart.
  EXPECT_LT(r->TextWidth("AV", kSans, 40), r->TextWidth("A", kSans, 40) + r->TextWidth("V", kSans, 40) - 1);
  EXPECT_EQ(r->TextWidth("", kSans, 20), 0);
  EXPECT_EQ(r->TextWidth("abc", kSans, 0), 0);
  EXPECT_EQ(r->TextWidth("abc", kSans, -3), 0);
  // Widths are logical: the same at scale 2.
  auto hi = Frame(10, 10, 2);
  EXPECT_NEAR(hi->TextWidth("Kivora", kSans, 20), r->TextWidth("Kivora", kSans, 20), 0.05);
}

TEST(Text, FallbackFacesCoverTurkishAndCurrency) {
  auto r = Frame(10, 10);
  // "ğ" comes from Lexend's latin-ext subset; the code font has no lira
  // sign, so "₺" comes from the currency fallback of the matching weight.
  EXPECT_NEAR(r->TextWidth("ğ", kSans, 20), HarfBuzzAdvance("lexend-latin-ext-400-normal.woff2", "ğ", 20), 0.02);
  EXPECT_NEAR(r->TextWidth("₺", kMono, 20), HarfBuzzAdvance("NotoSans-Regular-currency.ttf", "₺", 20), 0.02);
  EXPECT_NEAR(r->TextWidth("₺", kMono | kBold, 20), HarfBuzzAdvance("NotoSans-Bold-currency.ttf", "₺", 20), 0.02);
  EXPECT_NEAR(r->TextWidth("a₺ğ", kMono, 20),
              r->TextWidth("a", kMono, 20) + r->TextWidth("₺", kMono, 20) + r->TextWidth("ğ", kMono, 20), 0.05);

  // And they draw: the lira sign leaves ink of its own.
  auto d = Frame(40, 40);
  d->Text("₺", 5, 30, kMono, 24, Hex(0x000000));
  EXPECT_GT(Inked(*d, 0, 0, 40, 40), 20);
}

TEST(Text, DrawsAtTheBaselineWithinItsAdvance) {
  auto r = Frame(200, 60);
  const float w = r->TextWidth("Hello", kSans, 20);
  r->Text("Hello", 10, 40, kSans, 20, Hex(0x2F2A25));
  EXPECT_GT(Inked(*r, 10, 20, int(10 + w), 41), 50);
  EXPECT_EQ(Inked(*r, int(10 + w) + 2, 0, 200, 60), 0);  // nothing past the advance
  EXPECT_EQ(Inked(*r, 0, 43, 200, 60), 0);               // no descenders in "Hello"
  r->Text("", 10, 40, kSans, 20, kRed);
  r->Text("x", 150, 40, kSans, 0, kRed);
  EXPECT_EQ(Inked(*r, 140, 0, 200, 60), 0);
}

// Mean x of the ink in rows y0..y1.
double InkCentre(CairoRenderer& r, int y0, int y1) {
  double sum = 0, n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < r.DeviceWidth(); ++x) {
      double a = r.Pixel(x, y).A;
      sum += a * x;
      n += a;
    }
  }
  return n > 0 ? sum / n : -1;
}

TEST(Text, SyntheticItalicShearsAndRealItalicIsUsedWhereItExists) {
  // "l" is a vertical stem: upright, its top and bottom line up; sheared,
  // the top leans right by about tan(0.21) of the height between the bands.
  auto up = Frame(100, 100), it = Frame(100, 100);
  up->Text("l", 40, 80, kSans, 60, Hex(0));
  it->Text("l", 40, 80, kSans | kItalic, 60, Hex(0));
  EXPECT_NEAR(InkCentre(*up, 40, 50) - InkCentre(*up, 70, 80), 0, 0.5);
  const double lean = InkCentre(*it, 40, 50) - InkCentre(*it, 70, 80);
  EXPECT_NEAR(lean, std::tan(kSyntheticSlant) * 30, 1.5);

  struct {
    Font f;
    std::string first;
    bool synthetic;
  } cases[] = {
      {kSans, "lexend-latin-400-normal.woff2", false},
      {kSans | kBold, "lexend-latin-700-normal.woff2", false},
      {kSans | kItalic, "lexend-latin-400-normal.woff2", true},
      {kSans | kBold | kItalic, "lexend-latin-700-normal.woff2", true},
      {kHeading, "lexend-latin-700-normal.woff2", false},
      {kHeading | kBold, "lexend-latin-700-normal.woff2", false},
      {kHeading | kItalic, "lexend-latin-700-normal.woff2", true},
      {kHeading | kBold | kItalic, "lexend-latin-700-normal.woff2", false},
      {kMono | kItalic, "JetBrainsMono-Italic.ttf", false},
      {kMono | kBold | kItalic, "JetBrainsMono-BoldItalic.ttf", false},
      {kSerif | kItalic, "noto-serif-latin-400-normal.woff2", true},
      {kHand | kBold, "caveat-latin-700-normal.woff2", false},
      {Font(7), "lexend-latin-400-normal.woff2", false},
  };
  for (const auto& c : cases) {
    FaceChoice ch = ChooseFace(c.f);
    EXPECT_EQ(ch.Files.front(), c.first) << int(c.f);
    EXPECT_EQ(ch.Synthetic, c.synthetic) << int(c.f);
    const bool bold = (c.f & kBold) != 0 || Family(c.f) == kHeading;
    EXPECT_EQ(ch.Files.back(), bold ? "NotoSans-Bold-currency.ttf" : "NotoSans-Regular-currency.ttf") << int(c.f);
  }
}

TEST(Text, FacesAreCachedPerCodeAndSize) {
  auto set = FontSet::Load(EmbeddedFonts());
  ASSERT_TRUE(set.ok());
  CairoRenderer r(*set);
  r.TextWidth("a", kSans, 12);
  r.TextWidth("b", kSans, 12);
  EXPECT_EQ((*set)->CachedFaces(), 1u);
  r.TextWidth("a", kSans, 13);
  r.TextWidth("a", kSans | kBold, 12);
  EXPECT_EQ((*set)->CachedFaces(), 3u);
}

TEST(Fonts, UnreadableOrMissingFontsFailWithTheirName) {
  std::vector<EmbeddedFile> files(EmbeddedFonts().begin(), EmbeddedFonts().end());
  static const uint8_t garbage[] = "definitely not a font";
  for (auto& f : files) {
    if (f.Name == "caveat-latin-700-normal.woff2") f.Data = ByteView(garbage, sizeof garbage);
  }
  auto broken = FontSet::Load(files);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Text().find("caveat-latin-700-normal.woff2"), std::string::npos);

  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const EmbeddedFile& f) { return f.Name == "JetBrainsMono-Bold.ttf"; }),
              files.end());
  auto missing = FontSet::Load(files);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("JetBrainsMono-Bold.ttf"), std::string::npos);
}

}  // namespace
}  // namespace kivora::ui::render
