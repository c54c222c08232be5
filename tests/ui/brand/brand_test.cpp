/*
 * Tests branding art: the built-in logo's view box and parts, the SVG reader Read and its
 * transforms, ParseSolid's colour rules, and window icons decoded from embedded PNG files.
 * Contours are flat float vectors of x,y pairs.
 */
#include "ui/brand/brand.h"

#include <gtest/gtest.h>

namespace kivora::ui::brand {
namespace {

TEST(Brand, BuiltinLogoHasItsViewBoxAndWordMark) {
  const Logo& logo = Builtin();
  EXPECT_EQ(logo.VX, -12);
  EXPECT_EQ(logo.VW, 284);
  EXPECT_EQ(logo.VH, 100);
  int ink = 0, accent = 0;
  for (const auto& p : logo.Parts) {
    EXPECT_FALSE(p.Contours.empty()) << p.ID;
    ink += p.ID == kWordInk;
    accent += p.ID == kWordAccent;
    for (const auto& c : p.Contours) {
      // At least six floats, that is three points.
      EXPECT_GE(c.size(), 6u);
      // Even indices are x and odd indices are y, each checked against the view box with a small
      // tolerance.
      for (size_t i = 0; i + 1 < c.size(); i += 2) {  // everything inside the view box
        EXPECT_GE(c[i], logo.VX - 0.01f);
        EXPECT_LE(c[i], logo.VX + logo.VW + 0.01f);
        EXPECT_GE(c[i + 1], -0.01f);
        EXPECT_LE(c[i + 1], logo.VH + 0.01f);
      }
    }
  }
  // Exactly one part carries each word-mark ID.
  EXPECT_EQ(ink, 1);
  EXPECT_EQ(accent, 1);
}

TEST(Brand, GroupsTranslateThenScaleAndOtherPathsStandAsTheyAre) {
  Logo logo = Read(R"svg(<svg viewBox="-12 0 284 100">
    <path id="plain" fill="#00ff00" d="M0 0 L4 0 L4 4 Z"/>
    <g transform="translate(10 20) scale(2)"><path id="moved" data-solid="112233" fill="#00FF00" d="M1 1 L3 1 L3 3Z"/></g>
    <g transform="translate(5,6) scale(0.5)"><path id="commas" d="M2 2 L4 2 L4 4Z"/></g>
    <g transform="rotate(45)"><path id="rotated" fill="#abc" d="M1 1 L2 1 L2 2Z"/></g>
    <path id="short" d="M0 0 L1 1"/>
  </svg>)svg");
  EXPECT_EQ(logo.VX, -12);
  EXPECT_EQ(logo.VW, 284);
  EXPECT_EQ(logo.VH, 100);
  ASSERT_EQ(logo.Parts.size(), 5u);
  // Grouped paths first, in document order, then the rest.
  EXPECT_EQ(logo.Parts[0].ID, "moved");
  // translate(10 20) scale(2) maps (1,1) to 1*2+10, 1*2+20 = (12,22): scaled first, then moved.
  // The closing Z adds no repeated point.
  EXPECT_EQ(logo.Parts[0].Contours[0], (std::vector<float>{12, 22, 16, 22, 16, 26}));
  EXPECT_EQ(logo.Parts[0].Solid, render::Hex(0x112233));  // data-solid wins over fill
  EXPECT_EQ(logo.Parts[1].ID, "commas");
  // Comma-separated arguments work too: (2,2)*0.5+(5,6) = (6,7).
  EXPECT_EQ(logo.Parts[1].Contours[0], (std::vector<float>{6, 7, 7, 7, 7, 8}));
  EXPECT_EQ(logo.Parts[1].Solid, kDefaultSolid);
  EXPECT_EQ(logo.Parts[2].ID, "plain");
  EXPECT_EQ(logo.Parts[2].Contours[0], (std::vector<float>{0, 0, 4, 0, 4, 4}));
  EXPECT_EQ(logo.Parts[2].Solid, render::Hex(0x00FF00));
  EXPECT_EQ(logo.Parts[3].ID, "rotated");  // a transform we do not read: as it stands
  EXPECT_EQ(logo.Parts[3].Contours[0], (std::vector<float>{1, 1, 2, 1, 2, 2}));
  EXPECT_EQ(logo.Parts[3].Solid, kDefaultSolid);  // three-digit colours are not read
  EXPECT_EQ(logo.Parts[4].ID, "short");
  EXPECT_TRUE(logo.Parts[4].Contours.empty());  // two points make no contour
}

TEST(Brand, SolidColours) {
  struct {
    const char* in;
    render::Color want;
  } cases[] = {{"#BE471B", render::Hex(0xBE471B)}, {"2f2a25", render::Hex(0x2F2A25)}, {"#fff", kDefaultSolid},
               {"red", kDefaultSolid},          {"#12345g", kDefaultSolid},      {"", kDefaultSolid}};
  // Only six hex digits, with or without '#', are read; anything else falls back to kDefaultSolid.
  for (const auto& c : cases) EXPECT_EQ(ParseSolid(c.in), c.want) << c.in;
}

TEST(Brand, WindowIconsDecodeAndBrokenOnesAreSkipped) {
  auto icons = Icons();
  // One icon per size listed below, in ascending order.
  ASSERT_EQ(icons.size(), 7u);
  int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i].W, sizes[i]);
    EXPECT_EQ(icons[i].H, sizes[i]);
    EXPECT_EQ(icons[i].RGBA.size(), size_t(sizes[i] * sizes[i] * 4));
  }
  // The middle of the mark is the accent board, opaque.
  const auto& big = icons.back();
  // RGBA offset of row 128, column 40 in the 256-pixel icon; byte 3 is alpha.
  const uint8_t* px = &big.RGBA[(size_t(128) * 256 + 40) * 4];
  EXPECT_EQ(px[3], 255);

  // Copies the embedded list, corrupts icon-32 and removes icon-64, so two sizes drop out: 7 - 2 =
  // 5.
  std::vector<EmbeddedFile> files(EmbeddedArt().begin(), EmbeddedArt().end());
  // Starts like a PNG signature but is cut short.
  static const uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  for (auto& f : files) {
    if (f.Name == "icon-32.png") f.Data = ByteView(junk, sizeof junk);
  }
  files.erase(std::remove_if(files.begin(), files.end(), [](const auto& f) { return f.Name == "icon-64.png"; }),
              files.end());
  EXPECT_EQ(Icons(files).size(), 5u);
  EXPECT_FALSE(DecodePNG(ByteView(junk, sizeof junk)).ok());
}

}  // namespace
}  // namespace kivora::ui::brand
