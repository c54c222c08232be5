/*
 * Draws the shared immediate-mode widgets straight through the Renderer and keeps no widget state.
 * Hover and press looks come from a Pointer recorded in Update, and text colour on any fill comes
 * from TextOn. The fitting and wrapping helpers decode UTF-8 to code points so that no cut splits
 * a character, and they search widths with LongestFit. Rounded outlines are made by filling the
 * outline colour and then an inset fill.
 */
#include "ui/widgets/widgets.h"

#include <algorithm>

#include "base/text.h"
#include "ui/brand/brand.h"
#include "ui/icons/icons.h"

namespace kivora::ui::widgets {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The first n code points of s.
std::string Prefix(const std::u32string& s, size_t n) { return EncodeUtf8(std::u32string_view(s).substr(0, n)); }

// The longest prefix length of s (at most s.size()) whose text, with `suffix`
// appended, fits in width; widths grow with every added character.
size_t LongestFit(Renderer& r, const std::u32string& s, std::string_view suffix, Font f, float size, float width) {
  // This is a binary search over prefix lengths, and mid rounds up so that lo = mid always
  // progresses. For 10 code points of which 6 fit, it tries 5 (fits), 8, 6 (fits), 7, and ends at
  // 6.
  size_t lo = 0, hi = s.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (r.TextWidth(Prefix(s, mid) + std::string(suffix), f, size) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// A rounded outline `w` wide around a fill of `inner`: the outline colour
// filled, then the inside filled over it (the Renderer strokes only square
// rectangles).
void StrokeRounded(Renderer& r, const Rect& rect, Color line, float w, float radius, Color inner) {
  r.FillRect(rect, line, radius);
  // The inner rectangle is inset by w on every side and its radius shrinks by w, clamped at zero,
  // so the ring keeps an even width round the corners.
  r.FillRect(Rect{rect.X + w, rect.Y + w, rect.W - 2 * w, rect.H - 2 * w}, inner, std::max(0.0f, radius - w));
}

void FieldFrame(Renderer& r, const Theme& t, bool focused, const Rect& rect) {
  if (focused) {
    StrokeRounded(r, rect, t.Accent, 1.6f, 8, t.Bg);
  } else {
    StrokeRounded(r, rect, t.Border, 1, 8, t.Bg);
  }
}

}  // namespace

void Pointer::Record(const render::Input& in) {
  X = in.MouseX;
  Y = in.MouseY;
  Down = in.Down;
  Held = in.Held;
}

Color Scale(Color c, float k) {
  auto ch = [k](uint8_t v) { return uint8_t(std::clamp(v * k + 0.5f, 0.0f, 255.0f)); };
  return Color{ch(c.R), ch(c.G), ch(c.B), c.A};
}

void Card(Renderer& r, const Theme& t, const Rect& rect) {
  // A translucent copy offset 1 right and 3 down is drawn first and shows as a shadow under the
  // card.
  r.FillRect(Rect{rect.X + 1, rect.Y + 3, rect.W, rect.H}, Hex(0x2A221C, 20), 16);
  StrokeRounded(r, rect, t.Border, 1, 16, t.Panel);
}

void IconButton(Renderer& r, const Theme& t, const Pointer& p, std::string_view icon, std::string_view label,
                const Rect& rect, float size, Color fill) {
  const bool hover = p.Over(rect);
  const bool pressed = hover && p.Held;
  Color bg = pressed ? Scale(fill, 0.84f) : hover ? Scale(fill, 0.94f) : fill;
  // Unhovered buttons filled with the background colour still get the outline, so they stay
  // visible against it.
  if (hover || fill == t.Bg) {
    StrokeRounded(r, rect, t.Border, 1, 8, bg);
  } else {
    r.FillRect(rect, bg, 8);
  }
  // With no icon and no label only the background is drawn, which InlineButton relies on.
  if (icon.empty() && label.empty()) return;
  const Color fg = TextOn(t, bg);
  const float dy = pressed ? 1 : 0;
  if (!icon.empty()) {
    icons::Draw(r, icon, fg, rect.X + (rect.W - 20) / 2, rect.Y + 6 + dy, 20);
    float w = r.TextWidth(label, render::kSans, size);
    r.Text(label, rect.X + (rect.W - w) / 2, rect.Y + rect.H - 9 + dy, render::kSans, size, fg);
  } else {
    float w = r.TextWidth(label, render::kSans, size);
    r.Text(label, rect.X + (rect.W - w) / 2, rect.Y + rect.H / 2 + 0.35f * size + dy, render::kSans, size, fg);
  }
}

void InlineButton(Renderer& r, const Theme& t, const Pointer& p, std::string_view icon, std::string_view label,
                  const Rect& rect, float size, Color fill) {
  // Draws only the background and outline; the hover, press colour and offset are worked out again
  // the same way for the foreground.
  IconButton(r, t, p, "", "", rect, size, fill);
  const bool hover = p.Over(rect);
  const bool pressed = hover && p.Held;
  const Color bg = pressed ? Scale(fill, 0.84f) : hover ? Scale(fill, 0.94f) : fill;
  const Color fg = TextOn(t, bg);
  const float dy = pressed ? 1 : 0;
  const float side = size + 5;
  const float lw = r.TextWidth(label, render::kSans, size);
  // The icon is a square size + 5 wide, followed by a 6-pixel gap, and the group is centred as
  // one: size 14 with a label 40 wide gives 19 + 6 + 40 = 65.
  const float total = icon.empty() ? lw : side + 6 + lw;
  float x = rect.X + (rect.W - total) / 2;
  const float mid = rect.Y + rect.H / 2;
  if (!icon.empty()) {
    icons::Draw(r, icon, fg, x, mid - side / 2 + dy, side);
    x += side + 6;
  }
  r.Text(label, x, mid + 0.36f * size + dy, render::kSans, size, fg);
}

void Field(Renderer& r, const Theme& t, std::string_view text, bool focused, Font f, const Rect& rect, float size) {
  FieldFrame(r, t, focused, rect);
  std::string shown(text);
  if (focused) shown += "|";
  r.Text(FitText(r, shown, f, size, rect.W - 16), rect.X + 10, rect.Y + rect.H / 2 + 0.35f * size, f, size, t.Ink);
}

void CodeField(Renderer& r, const Theme& t, std::string_view text, bool focused, const Rect& rect) {
  std::string shown(text);
  if (focused) shown += "|";
  // Text that fits on one line is drawn as a plain field at size 13; only longer text wraps, at
  // size 12.
  if (r.TextWidth(shown, render::kMono, 13) <= rect.W - 16) {
    Field(r, t, text, focused, render::kMono, rect, 13);
    return;
  }
  FieldFrame(r, t, focused, rect);
  auto lines = WrapText(r, shown, render::kMono, 1024, 12, rect.W - 16);
  // While focused, the last two lines are shown so the caret stays visible; otherwise the first
  // two are shown.
  size_t first = focused && lines.size() > 2 ? lines.size() - 2 : 0;
  for (size_t i = 0; i < 2 && first + i < lines.size(); ++i) {
    r.Text(lines[first + i], rect.X + 10, rect.Y + 16 + 15 * float(i), render::kMono, 12, t.Ink);
  }
}

void CheckRow(Renderer& r, const Theme& t, const Pointer& p, std::string_view label, bool on, const Rect& rect) {
  if (p.Over(rect)) r.FillRect(rect, t.Bg, 10);
  Rect box{rect.X + 8, rect.Y + (rect.H - 24) / 2, 24, 24};
  if (on) {
    r.FillRect(box, t.Accent, 6);
    icons::Draw(r, "check", TextOn(t, t.Accent), box.X + 3, box.Y + 3, 18);
  } else {
    StrokeRounded(r, box, t.Muted, 1.5f, 6, t.Panel);
  }
  r.Text(FitText(r, label, render::kSans, 15, rect.W - 52), rect.X + 44, rect.Y + rect.H / 2 + 5, render::kSans, 15,
         t.Ink);
}

std::string FitText(Renderer& r, std::string_view text, Font f, float size, float width) {
  if (r.TextWidth(text, f, size) <= width) return std::string(text);
  const std::u32string cps = DecodeUtf8(text);
  // When even the ellipsis alone does not fit, LongestFit returns 0 and the result is the ellipsis
  // by itself.
  return Prefix(cps, LongestFit(r, cps, kEllipsis, f, size, width)) + std::string(kEllipsis);
}

std::vector<std::string> WrapText(Renderer& r, std::string_view text, Font f, int limit, float size, float width) {
  std::vector<std::string> lines;
  std::u32string rest = DecodeUtf8(text);
  while (!rest.empty() && int(lines.size()) < limit) {
    // At least one code point is taken per line, so a character wider than the line cannot stall
    // the loop.
    size_t n = std::max<size_t>(1, LongestFit(r, rest, "", f, size, width));
    lines.push_back(Prefix(rest, n));
    rest.erase(0, n);
  }
  return lines;
}

std::vector<std::string> WrapWords(Renderer& r, std::string_view text, Font f, float size, float width) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view para = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string line;
    const std::u32string cps = DecodeUtf8(para);
    size_t i = 0;
    while (i < cps.size()) {
      while (i < cps.size() && IsUnicodeSpace(cps[i])) ++i;
      size_t j = i;
      while (j < cps.size() && !IsUnicodeSpace(cps[j])) ++j;
      if (j == i) break;
      std::string word = EncodeUtf8(std::u32string_view(cps).substr(i, j - i));
      i = j;
      std::string joined = line.empty() ? word : line + " " + word;
      if (r.TextWidth(joined, f, size) <= width) {
        line = std::move(joined);
        continue;
      }
      // The word did not fit after the current line, so that line is finished and the word starts
      // a new one.
      if (!line.empty()) {
        lines.push_back(std::move(line));
        line.clear();
      }
      if (r.TextWidth(word, f, size) <= width) {
        line = std::move(word);
        continue;
      }
      // A word wider than a line is split by characters into at most 50 pieces; its last piece
      // stays open so the following words can join it.
      auto pieces = WrapText(r, word, f, 50, size, width);
      for (size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(std::move(pieces[k]));
      if (!pieces.empty()) line = std::move(pieces.back());
    }
    // Each paragraph pushes its line even when it is empty, so blank lines in the text survive as
    // empty lines.
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

float DrawLogo(Renderer& r, const Theme& t, float x, float y, float height) {
  const brand::Logo& logo = brand::Builtin();
  // A non-positive or NaN height, or view-box height, draws nothing and reports zero width.
  if (!(logo.VH > 0) || !(height > 0)) return 0;
  const float k = height / logo.VH;
  std::vector<std::vector<float>> contours;
  for (const auto& part : logo.Parts) {
    contours = part.Contours;
    for (auto& c : contours) {
      for (size_t i = 0; i + 1 < c.size(); i += 2) {
        c[i] = (c[i] - logo.VX) * k + x;
        c[i + 1] = c[i + 1] * k + y;
      }
    }
    // Parts tagged as the accent or ink word take the theme's colours; all others keep their own
    // solid colour.
    Color c = part.ID == brand::kWordAccent ? t.Accent : part.ID == brand::kWordInk ? t.Ink : part.Solid;
    r.FillPaths(contours, c);
  }
  return logo.VW * k;
}

void DrawFrame(Renderer& r, float w, float h) {
  // The top and bottom bars span the full width; the side bars start 3 below the top and stop 3
  // above the bottom, so the corners are painted once.
  r.FillRect(Rect{0, 0, w, 3}, kFrameColor, 0);
  r.FillRect(Rect{0, h - 3, w, 3}, kFrameColor, 0);
  r.FillRect(Rect{0, 3, 3, h - 6}, kFrameColor, 0);
  r.FillRect(Rect{w - 3, 3, 3, h - 6}, kFrameColor, 0);
}

}  // namespace kivora::ui::widgets
