// The Kivora logo and window icons: our own artwork, embedded at build time.
// The logo is an SVG of filled paths read into contours once, so screens can
// draw it at any height through the Renderer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/embed.h"
#include "base/error.h"
#include "ui/render/types.h"

namespace kivora::ui::brand {

// The two word-mark parts, drawn in the theme's ink and accent colours.
inline constexpr std::string_view kWordInk = "word-ink";
inline constexpr std::string_view kWordAccent = "word-accent";
// Parts whose id starts with this form the square mark of the window icons.
inline constexpr std::string_view kMarkPrefix = "mark-";
// Colour of a part that names none (or one we cannot read).
inline constexpr render::Color kDefaultSolid = render::Hex(0xBE471B);

struct Part {
  std::string ID;
  std::vector<std::vector<float>> Contours;
  render::Color Solid;
};

struct Logo {
  float VX = 0, VW = 0, VH = 0;  // view box x origin, width, height
  std::vector<Part> Parts;
};

// The artwork files built into the binary (generated at build time).
std::span<const EmbeddedFile> EmbeddedArt();

// Reads a logo document: groups whose transform is "translate(tx ty)
// scale(s)" map their paths' points to (x·s+tx, y·s+ty); every other path
// is taken as it stands.
Logo Read(std::string_view svg);
// The embedded logo, read on first use.
const Logo& Builtin();

// Path data as contours of at least three points.
std::vector<std::vector<float>> Flatten(std::string_view d);

// "#RRGGBB" or "RRGGBB"; anything else is kDefaultSolid.
render::Color ParseSolid(std::string_view s);

struct Image {
  int W = 0, H = 0;
  Bytes RGBA;  // straight (not premultiplied) alpha
};

// The window icons icon-16.png ... icon-256.png that are present and decode.
std::vector<Image> Icons(std::span<const EmbeddedFile> files);
std::vector<Image> Icons();

// Decodes a PNG; fails on anything that is not one.
Result<Image> DecodePNG(ByteView png);

}  // namespace kivora::ui::brand
