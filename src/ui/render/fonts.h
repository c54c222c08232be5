// The embedded fonts: faces read with FreeType, shaped with HarfBuzz and drawn
// through Cairo. Each font code maps to a chain of faces (a family's subsets,
// then a small fallback for currency signs); every character is shaped with
// the first face of the chain that has a glyph for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "ui/render/types.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_scaled_font cairo_scaled_font_t;

namespace kivora::ui::render {

// The fonts built into the binary (generated at build time).
std::span<const EmbeddedFile> EmbeddedFonts();

// Synthetic italic shears upright glyphs by this angle (radians, along x).
inline constexpr double kSyntheticSlant = 0.21;

// Which faces serve a font code: the embedded file names of the chain (the
// fallback last) and whether italic is made by shearing.
struct FaceChoice {
  std::vector<std::string> Files;
  bool Synthetic = false;
};
FaceChoice ChooseFace(Font f);

// One shaped run: glyphs of one face of the chain, positions in device pixels
// relative to the text origin.
struct GlyphRun {
  size_t Face = 0;  // index into the chain
  std::vector<uint32_t> Glyphs;
  std::vector<float> X, Y;
};

class FontSet {
 public:
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  // Reads every face the font codes need from `files`; fails naming the first
  // file that is missing or that FreeType cannot read.
  static Result<std::shared_ptr<FontSet>> Load(std::span<const EmbeddedFile> files);

  // Shapes `s` for font `f` at `px` device pixels; the pen advance in device
  // pixels is returned in `advance`.
  std::vector<GlyphRun> Shape(std::string_view s, Font f, double px, double& advance);
  // Draws shaped runs with their baseline origin at (x, y) in device pixels.
  void Draw(cairo_t* cr, const std::vector<GlyphRun>& runs, Font f, double px, double x, double y);

  // Number of (font code, size) entries built so far.
  size_t CachedFaces() const { return cache_.size(); }

 private:
  struct Lib;
  struct File;
  struct Sized;
  FontSet() = default;
  Sized& Get(Font f, double px);

  std::shared_ptr<Lib> lib_;
  std::map<std::string, std::unique_ptr<File>, std::less<>> files_;
  std::map<std::pair<Font, int64_t>, std::unique_ptr<Sized>> cache_;
};

}  // namespace kivora::ui::render
