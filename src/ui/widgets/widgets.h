// The widgets and text helpers every screen shares. They are immediate-mode:
// a screen's Update records the pointer, and the widgets drawn in the next
// Draw take their hover and pressed looks from that record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/render/types.h"
#include "ui/widgets/theme.h"

namespace kivora::ui::widgets {

using render::Font;
using render::Rect;
using render::Renderer;

// The pointer as the last Update saw it.
struct Pointer {
  float X = -1, Y = -1;
  bool Down = false;  // left button went down this tick
  bool Held = false;  // left button is down
  void Record(const render::Input& in);
  bool Over(const Rect& r) const { return r.Contains(X, Y); }
};

// Channels of `c` times `k` (alpha kept).
Color Scale(Color c, float k);

void Card(Renderer& r, const Theme& t, const Rect& rect);
// A button with an optional icon above its label.
void IconButton(Renderer& r, const Theme& t, const Pointer& p, std::string_view icon, std::string_view label,
                const Rect& rect, float size, Color fill);
// A button with the icon left of the label, both on one line.
void InlineButton(Renderer& r, const Theme& t, const Pointer& p, std::string_view icon, std::string_view label,
                  const Rect& rect, float size, Color fill);
void Field(Renderer& r, const Theme& t, std::string_view text, bool focused, Font f, const Rect& rect, float size);
// A field for invite codes: monospaced, wrapped onto two lines when too long.
void CodeField(Renderer& r, const Theme& t, std::string_view text, bool focused, const Rect& rect);
void CheckRow(Renderer& r, const Theme& t, const Pointer& p, std::string_view label, bool on, const Rect& rect);

// The text itself when it fits in `width`; else its longest prefix that fits
// with "…" appended ("…" alone at the least).
std::string FitText(Renderer& r, std::string_view text, Font f, float size, float width);
// Breaks by characters: each line is the longest prefix (at least one
// character) that fits; at most `limit` lines, the rest is dropped.
std::vector<std::string> WrapText(Renderer& r, std::string_view text, Font f, int limit, float size, float width);
// Breaks paragraphs (at line feeds) at white space; a word wider than the line
// is broken by characters. Every paragraph ends a line.
std::vector<std::string> WrapWords(Renderer& r, std::string_view text, Font f, float size, float width);

// Draws the logo `height` high with its top-left at (x, y); returns its width.
float DrawLogo(Renderer& r, const Theme& t, float x, float y, float height);
// The 3-wide frame along the window edges.
void DrawFrame(Renderer& r, float w, float h);

}  // namespace kivora::ui::widgets
