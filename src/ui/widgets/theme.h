// The colours every screen draws with, the ink palette for pens and avatars,
// and the rule that picks readable text on a coloured fill.
#pragma once

#include <array>
#include <string>

#include "ui/render/types.h"

namespace kivora::ui::widgets {

using render::Color;
using render::Hex;

struct Theme {
  std::string Name;
  Color Bg, Panel, Border, Ink, Muted, Accent, Active, OK, OKText, No, Danger, Warn, Go, Star, StarEdge, Scrim,
      Board, Second, Third;
};

// The one built-in theme.
const Theme& Default();

// What the window shows where no screen has drawn yet.
inline constexpr Color kWindowFill = Hex(0xF7F7F5);
// The frame drawn along the window edges over every screen.
inline constexpr Color kFrameColor = Hex(0x5A3A2A);

// Pen colours and avatar backgrounds.
inline constexpr std::array<Color, 8> kInkPalette = {Hex(0xB23F14), Hex(0x06716B), Hex(0x0565A8), Hex(0x6B45B0),
                                                     Hex(0xA02E6A), Hex(0x3B7320), Hex(0x7F5300), Hex(0x4B5563)};

// WCAG relative luminance and contrast ratio.
double Luminance(Color c);
double ContrastRatio(Color a, Color b);
// Ink or Panel, whichever contrasts more with `fill`; the darker one on a tie.
Color TextOn(const Theme& t, Color fill);

}  // namespace kivora::ui::widgets
