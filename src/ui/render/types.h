// The drawing contract shared by every screen: rectangles, colours, font codes,
// one tick's input and the Renderer. Everything is in logical units; the shell
// scales to device pixels, so screens never see the monitor's scale factor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kivora::ui::render {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Color&) const = default;
};

// #RRGGBB with full alpha.
constexpr Color Hex(uint32_t rgb, uint8_t a = 255) {
  return Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), a};
}

struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;
  // Left and top edges are inside, right and bottom edges outside.
  bool Contains(float x, float y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
  bool Empty() const { return !(W > 0 && H > 0); }
};

struct Touch {
  int64_t ID = 0;
  float X = 0, Y = 0;
};

// A font code: the low four bits are the family, kBold and kItalic ask for the
// weight and style.
using Font = uint8_t;
inline constexpr Font kSans = 0;     // the interface's sans serif
inline constexpr Font kHeading = 1;  // the same sans serif, bold weight
inline constexpr Font kMono = 2;     // code
inline constexpr Font kSerif = 3;
inline constexpr Font kHand = 4;     // handwriting
inline constexpr Font kBold = 0x10;
inline constexpr Font kItalic = 0x20;
constexpr int Family(Font f) { return f & 0x0F; }

// What happened since the previous tick.
struct Input {
  int W = 0, H = 0;  // window size, logical
  float MouseX = 0, MouseY = 0;
  float Pressure = 1;
  bool Down = false;   // left button went down this tick
  bool Up = false;     // left button went up this tick
  bool Held = false;   // left button is down
  bool Right = false;  // right button went down this tick
  float Wheel = 0;
  // Keys that went down, by name ("A", "Enter", "ArrowLeft", ...); while
  // Control or Meta is held every other key comes as "ctrl+" and its name.
  std::vector<std::string> Keys;
  std::string Text;  // typed characters, UTF-8
  std::vector<Touch> Touches;
  // Files dropped onto the window this tick; empty when none.
  std::vector<std::filesystem::path> Dropped;

  bool HasKey(std::string_view k) const {
    for (const auto& x : Keys) {
      if (x == k) return true;
    }
    return false;
  }
};

// The 2-D drawing operations a screen may use. Shapes are anti-aliased and
// fills use the non-zero winding rule.
class Renderer {
 public:
  virtual ~Renderer() = default;

  virtual void Size(float& w, float& h) const = 0;
  // Fills the whole frame, or the clip rectangle when one is set.
  virtual void Clear(Color c) = 0;
  // radius <= 0: a plain rectangle; else corners of min(radius, W/2, H/2),
  // each a quadratic curve with its control point at the corner.
  virtual void FillRect(const Rect& r, Color c, float radius) = 0;
  virtual void StrokeRect(const Rect& r, Color c, float width) = 0;
  virtual void Line(float x0, float y0, float x1, float y1, float width, Color c) = 0;
  // x,y pairs with round caps and joins; fewer than two points draw nothing.
  virtual void Polyline(std::span<const float> pts, float width, Color c) = 0;
  // A disc, or a ring 1.5 wide.
  virtual void Circle(float cx, float cy, float r, Color c, bool filled) = 0;
  virtual void FillPolygon(std::span<const float> pts, Color c) = 0;
  // Several closed contours filled as one shape; holes come from winding.
  virtual void FillPaths(std::span<const std::vector<float>> contours, Color c) = 0;
  // Baseline at y, left edge at x.
  virtual void Text(std::string_view s, float x, float y, Font f, float size, Color c) = 0;
  virtual float TextWidth(std::string_view s, Font f, float size) = 0;
  // Keeps the w×h RGBA picture under `key`; ignored unless 0 < w, h <= 8192
  // and the data is exactly w·h·4 bytes.
  virtual void UploadImage(const std::string& key, ByteView rgba, int w, int h) = 0;
  // The stored picture stretched to r with linear filtering.
  virtual void Image(const std::string& key, const Rect& r) = 0;
  // Limits drawing to r within the current clip, until the matching Unclip.
  virtual void Clip(const Rect& r) = 0;
  virtual void Unclip() = 0;
};

}  // namespace kivora::ui::render
