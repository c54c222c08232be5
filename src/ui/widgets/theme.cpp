/*
 * Holds the single built-in theme as a function-local static built on first call, and the WCAG
 * contrast arithmetic that TextOn uses to choose Ink or Panel.
 */
#include "ui/widgets/theme.h"

#include <algorithm>
#include <cmath>

namespace kivora::ui::widgets {

const Theme& Default() {
  static const Theme t{
      .Name = "kivora",
      .Bg = Hex(0xFAF2EA),
      .Panel = Hex(0xFFFCFA),
      .Border = Hex(0xE0DAD3),
      .Ink = Hex(0x2F2A25),
      .Muted = Hex(0x625950),
      .Accent = Hex(0xBE471B),
      .Active = Hex(0xC7F2EE),
      .OK = Hex(0xD4F8DA),
      .OKText = Hex(0x236B39),
      .No = Hex(0xFEE7E4),
      .Danger = Hex(0x973630),
      .Warn = Hex(0x775404),
      .Go = Hex(0x1F8A5B),
      .Star = Hex(0xCE9D41),
      .StarEdge = Hex(0x775404),
      .Scrim = Hex(0x2A221C, 102),
      .Board = Hex(0xFFFEFD),
      .Second = Hex(0x07857E),
      .Third = Hex(0x0577C5),
  };
  return t;
}

double Luminance(Color c) {
  auto lin = [](uint8_t v) {
    double x = v / 255.0;
    // Converts the channel to linear light: values up to 0.03928 of full scale are divided by
    // 12.92, and brighter ones follow the 2.4 power curve, so white gives 1 and black 0.
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.R) + 0.7152 * lin(c.G) + 0.0722 * lin(c.B);
}

double ContrastRatio(Color a, Color b) {
  double la = Luminance(a), lb = Luminance(b);
  // The ratio runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05); the
  // 0.05 keeps the denominator above zero.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color TextOn(const Theme& t, Color fill) {
  double ink = ContrastRatio(t.Ink, fill), panel = ContrastRatio(t.Panel, fill);
  if (ink == panel) return Luminance(t.Ink) <= Luminance(t.Panel) ? t.Ink : t.Panel;
  return ink > panel ? t.Ink : t.Panel;
}

}  // namespace kivora::ui::widgets
