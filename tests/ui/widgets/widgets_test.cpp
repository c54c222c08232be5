/*
 * Renders widgets and text helpers into small CairoRenderer frames and checks them by sampling
 * pixels and measuring text widths. Theme tests check that TextOn picks the text colour with more
 * contrast for each fill. Text tests check that FitText, WrapText and WrapWords keep every line
 * within the given width while cutting or breaking as little as possible. Widget tests probe
 * fills, borders, carets, wrapped codes, the logo's size and the window frame at chosen pixel
 * positions.
 */
#include "ui/widgets/widgets.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "ui/brand/brand.h"
#include "ui/render/cairo_renderer.h"

namespace kivora::ui::widgets {
namespace {

using render::CairoRenderer;

// Each call builds a fresh transparent frame at scale 1; the static font set is loaded once from
// the embedded fonts and shared by every frame.
std::unique_ptr<CairoRenderer> Frame(int w, int h) {
  static auto fonts = *render::FontSet::Load(render::EmbeddedFonts());
  auto r = std::make_unique<CairoRenderer>(fonts);
  r->Resize(w, h, 1);
  r->Clear(Color{0, 0, 0, 0});
  return r;
}

TEST(Theme, ContrastRule) {
  EXPECT_DOUBLE_EQ(Luminance(Hex(0x000000)), 0);
  EXPECT_DOUBLE_EQ(Luminance(Hex(0xFFFFFF)), 1);
  EXPECT_NEAR(ContrastRatio(Hex(0x000000), Hex(0xFFFFFF)), 21, 1e-9);
  EXPECT_NEAR(ContrastRatio(Hex(0x777777), Hex(0xFFFFFF)), 4.48, 0.01);  // the WCAG reference grey
  const Theme& t = Default();
  struct {
    Color fill;
    Color text;
  } cases[] = {{t.Accent, t.Panel}, {t.Go, t.Panel}, {t.Danger, t.Panel}, {t.Active, t.Ink},
               {t.Bg, t.Ink},       {t.OK, t.Ink},   {t.Star, t.Ink}};
  for (const auto& c : cases) {
    // other is whichever of Ink and Panel the case does not expect; the contrast check then proves
    // that TextOn's choice is the stronger one against that fill.
    Color other = c.text == t.Ink ? t.Panel : t.Ink;
    EXPECT_EQ(TextOn(t, c.fill), c.text);
    EXPECT_GT(ContrastRatio(c.text, c.fill), ContrastRatio(other, c.fill));
  }
}

TEST(Text, FitTextCutsWithAnEllipsis) {
  auto r = Frame(10, 10);
  const std::string s = "Öğretmenler odası";
  const float full = r->TextWidth(s, render::kSans, 16);
  EXPECT_EQ(FitText(*r, s, render::kSans, 16, full), s);
  // Three widths below the full text width: one pixel short, half, and 30 pixels. Each result must
  // end in the ellipsis, which takes three bytes in UTF-8.
  for (float width : {full - 1, full / 2, 30.0f}) {
    std::string cut = FitText(*r, s, render::kSans, 16, width);
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    EXPECT_LE(r->TextWidth(cut, render::kSans, 16), width);
    // One more character would not fit.
    std::u32string kept = DecodeUtf8(cut);
    kept.pop_back();
    std::u32string all = DecodeUtf8(s);
    std::string longer = EncodeUtf8(all.substr(0, kept.size() + 1)) + "…";
    EXPECT_GT(r->TextWidth(longer, render::kSans, 16), width);
  }
  // At width 1 not one character fits, so only the ellipsis is returned.
  EXPECT_EQ(FitText(*r, s, render::kSans, 16, 1), "…");
}

TEST(Text, WrapTextBreaksByCharactersUpToALimit) {
  auto r = Frame(10, 10);
  const std::string s = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Arguments after the font are a line limit of 100, size 12 and width 60; breaks may fall
  // between any two characters, not only at spaces.
  auto lines = WrapText(*r, s, render::kMono, 100, 12, 60);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(r->TextWidth(l, render::kMono, 12), 60);
    joined += l;
  }
  EXPECT_EQ(joined, s);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {  // each line is the longest that fits
    EXPECT_GT(r->TextWidth(lines[i] + lines[i + 1].substr(0, 1), render::kMono, 12), 60);
  }
  // The limit caps how many lines come back: with 2, only two lines are returned.
  EXPECT_EQ(WrapText(*r, s, render::kMono, 2, 12, 60).size(), 2u);
  // Narrower than one character: still one character per line.
  auto tiny = WrapText(*r, "ab", render::kMono, 10, 12, 1);
  EXPECT_EQ(tiny, (std::vector<std::string>{"a", "b"}));
}

TEST(Text, WrapWordsKeepsParagraphsAndBreaksLongWords) {
  auto r = Frame(10, 10);
  // The width fits 'one two three' with half a pixel to spare, so adding ' four' must break the
  // line.
  const float w = r->TextWidth("one two three", render::kSans, 14) + 0.5f;
  struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"one two three four", {"one two three", "four"}},
      {"one   two\tthree", {"one two three"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"", {""}},
      {"trailing\n", {"trailing", ""}},
  };
  // Runs of spaces and tabs collapse to one space; each newline ends a line, so an empty paragraph
  // stays as an empty string, and empty input gives one empty line.
  for (const auto& c : cases) EXPECT_EQ(WrapWords(*r, c.in, render::kSans, 14, w), c.want) << c.in;

  // A word wider than the line is broken by characters; its last piece
  // continues the line.
  const std::string word(60, 'm');
  // The 60-character word cannot fit after 'ab', so 'ab' stands alone, and the word's pieces
  // joined with the following lines rebuild it together with ' cd'.
  auto lines = WrapWords(*r, "ab " + word + " cd", render::kSans, 14, w);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ab");
  std::string rebuilt;
  for (size_t i = 1; i < lines.size(); ++i) rebuilt += lines[i];
  EXPECT_EQ(rebuilt, word + " cd");
  for (const auto& l : lines) EXPECT_LE(r->TextWidth(l, render::kSans, 14), w);
}

TEST(Widgets, ButtonFillFollowsThePointer) {
  const Theme& t = Default();
  const Rect rect{10, 10, 100, 40};
  struct {
    Pointer p;
    float k;
  } cases[] = {{Pointer{0, 0, false, false}, 1}, {Pointer{60, 14, false, false}, 0.94f},
               {Pointer{60, 14, true, true}, 0.84f}};
  // Pixel (20,30) lies inside the rect, away from its edge. The fill there is the accent scaled by
  // 1 with the pointer outside, by 0.94 with the pointer at (60,14), and by 0.84 when both pointer
  // flags are set as well.
  for (const auto& c : cases) {
    auto r = Frame(120, 60);
    IconButton(*r, t, c.p, "", "", rect, 14, t.Accent);
    EXPECT_EQ(r->Pixel(20, 30), Scale(t.Accent, c.k)) << c.k;
  }
  // A Bg button always has its border; others only under the pointer.
  auto r = Frame(120, 60);
  IconButton(*r, t, Pointer{}, "", "", rect, 14, t.Bg);
  // (60,10) is on the rect's top edge, where a border would be drawn.
  EXPECT_EQ(r->Pixel(60, 10), t.Border);
  auto plain = Frame(120, 60);
  IconButton(*plain, t, Pointer{}, "", "", rect, 14, t.Accent);
  EXPECT_EQ(plain->Pixel(60, 10), t.Accent);
}

TEST(Widgets, FieldShowsCaretAndFocusOutline) {
  const Theme& t = Default();
  auto off = Frame(200, 40), on = Frame(200, 40);
  Field(*off, t, "abc", false, render::kSans, Rect{0, 0, 200, 40}, 16);
  Field(*on, t, "abc", true, render::kSans, Rect{0, 0, 200, 40}, 16);
  // The top edge is the border colour when unfocused and the accent when focused.
  EXPECT_EQ(off->Pixel(100, 0), t.Border);
  EXPECT_EQ(on->Pixel(100, 0), t.Accent);
  // The caret adds ink right of the text.
  const int x = int(10 + off->TextWidth("abc", render::kSans, 16)) + 2;
  int offInk = 0, onInk = 0;
  for (int y = 5; y < 35; ++y) {
    offInk += off->Pixel(x, y) != t.Bg;
    onInk += on->Pixel(x, y) != t.Bg;
  }
  EXPECT_EQ(offInk, 0);
  EXPECT_GT(onInk, 5);
}

TEST(Widgets, CodeFieldWrapsLongCodesOntoTwoLines) {
  const Theme& t = Default();
  const Rect rect{0, 0, 200, 46};
  const std::string code(80, 'x');
  auto r = Frame(200, 46);
  // An 80-character code does not fit on one line of a 200-wide field, so ink must appear in two
  // bands, around the baselines 16 and 31.
  CodeField(*r, t, code, false, rect);
  auto ink = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 10; x < 190; ++x) n += r->Pixel(x, y) != t.Bg;
    return n;
  };
  EXPECT_GT(ink(8, 18), 20);   // first line, baseline 16
  EXPECT_GT(ink(23, 33), 20);  // second line, baseline 31
}

TEST(Widgets, LogoAndFrame) {
  const Theme& t = Default();
  auto r = Frame(400, 100);
  float w = DrawLogo(*r, t, 0, 0, 50);
  // The logo's width scales from 284 at height 100, so height 50 gives 142, the column range
  // scanned below.
  EXPECT_FLOAT_EQ(w, 284.0f * 50 / 100);
  int accent = 0, ink = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 142; ++x) {
      accent += r->Pixel(x, y) == t.Accent;
      ink += r->Pixel(x, y) == t.Ink;
    }
  }
  EXPECT_GT(accent, 200);
  EXPECT_GT(ink, 50);
  // (200,20) is past the 142-pixel logo, so it must stay fully transparent.
  EXPECT_EQ(r->Pixel(200, 20).A, 0);  // nothing past the logo's width

  auto f = Frame(50, 40);
  // The frame colour must cover all four edges of a 50 by 40 area, while the centre is left
  // transparent.
  DrawFrame(*f, 50, 40);
  EXPECT_EQ(f->Pixel(0, 20), kFrameColor);
  EXPECT_EQ(f->Pixel(49, 20), kFrameColor);
  EXPECT_EQ(f->Pixel(25, 2), kFrameColor);
  EXPECT_EQ(f->Pixel(25, 37), kFrameColor);
  EXPECT_EQ(f->Pixel(25, 20).A, 0);
}

}  // namespace
}  // namespace kivora::ui::widgets
