/*
 * Loads the embedded font files as FreeType faces, wraps each in a Cairo font face and a HarfBuzz
 * face, and serves them per font code and pixel size. Load builds one File per distinct file name.
 * Get then lazily builds a Sized entry per (masked font code, size rounded to 1/64 px), holding a
 * HarfBuzz font and a Cairo scaled font for each face of the chain that ChooseFace picks. Shape
 * splits text into runs by the first face that has each character, and Draw hands those runs to
 * Cairo. A refcounted FreeType library outlives the set while Cairo still holds faces.
 */
#include "ui/render/fonts.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <hb-ot.h>
#include <hb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include "base/text.h"

namespace kivora::ui::render {
namespace {

const std::string kLexend400[] = {"lexend-latin-400-normal.woff2", "lexend-latin-ext-400-normal.woff2"};
const std::string kLexend700[] = {"lexend-latin-700-normal.woff2", "lexend-latin-ext-700-normal.woff2"};
const std::string kSerif400[] = {"noto-serif-latin-400-normal.woff2", "noto-serif-latin-ext-400-normal.woff2"};
const std::string kSerif700[] = {"noto-serif-latin-700-normal.woff2", "noto-serif-latin-ext-700-normal.woff2"};
const std::string kCaveat400[] = {"caveat-latin-400-normal.woff2", "caveat-latin-ext-400-normal.woff2"};
const std::string kCaveat700[] = {"caveat-latin-700-normal.woff2", "caveat-latin-ext-700-normal.woff2"};
const std::string kFallbackRegular = "NotoSans-Regular-currency.ttf";
const std::string kFallbackBold = "NotoSans-Bold-currency.ttf";

// Maps a font code to its face chain without the fallback; codes absent here, such as kSans |
// kItalic, are resolved by ChooseFace, and kHeading shares kSans | kBold's files.
const std::map<Font, std::vector<std::string>>& Faces() {
  static const std::map<Font, std::vector<std::string>> faces = {
      {kSans, {std::begin(kLexend400), std::end(kLexend400)}},
      {kSans | kBold, {std::begin(kLexend700), std::end(kLexend700)}},
      {kHeading, {std::begin(kLexend700), std::end(kLexend700)}},
      {kMono, {"JetBrainsMono-Regular.ttf"}},
      {kMono | kBold, {"JetBrainsMono-Bold.ttf"}},
      {kMono | kItalic, {"JetBrainsMono-Italic.ttf"}},
      {kMono | kBold | kItalic, {"JetBrainsMono-BoldItalic.ttf"}},
      {kSerif, {std::begin(kSerif400), std::end(kSerif400)}},
      {kSerif | kBold, {std::begin(kSerif700), std::end(kSerif700)}},
      {kHand, {std::begin(kCaveat400), std::end(kCaveat400)}},
      {kHand | kBold, {std::begin(kCaveat700), std::end(kCaveat700)}},
  };
  return faces;
}

cairo_user_data_key_t kFaceKey;

}  // namespace

FaceChoice ChooseFace(Font f) {
  const auto& faces = Faces();
  // 0x3F keeps the family nibble plus kBold (0x10) and kItalic (0x20), so higher bits never affect
  // the choice.
  const Font code = f & 0x3F;
  FaceChoice out;
  auto it = faces.find(code);
  // A missing italic falls back to the upright face of the same weight and is sheared instead:
  // kSerif | kBold | kItalic (0x33) finds kSerif | kBold (0x13) with Synthetic set.
  if (it == faces.end() && (code & kItalic) != 0) {
    it = faces.find(code & ~kItalic);
    out.Synthetic = it != faces.end();
  }
  if (it == faces.end()) it = faces.find(Font(Family(code)));
  if (it == faces.end()) it = faces.find(kSans);
  out.Files = it->second;
  const bool bold = (code & kBold) != 0 || Family(code) == kHeading;
  out.Files.push_back(bold ? kFallbackBold : kFallbackRegular);
  return out;
}

// The FreeType library lives until its last face is gone; Cairo may keep a
// face (in its font caches) after the FontSet that made it.
struct FontSet::Lib {
  FT_Library ft = nullptr;
  // Starts at one for the FontSet's own shared_ptr; Load adds one per Cairo face, and whichever
  // Release drops it to zero frees FreeType.
  std::atomic<int> refs{1};
  static void Release(Lib* l) {
    if (l->refs.fetch_sub(1) == 1) {
      FT_Done_FreeType(l->ft);
      delete l;
    }
  }
};

struct FontSet::File {
  std::string name;
  FT_Face ft = nullptr;                  // owned by `cairo` once that exists
  cairo_font_face_t* cairo = nullptr;
  hb_face_t* hb = nullptr;
  // The HarfBuzz face goes first because its table callback reads through the FreeType face, which
  // destroying the Cairo face may free.
  ~File() {
    if (hb != nullptr) hb_face_destroy(hb);
    if (cairo != nullptr) cairo_font_face_destroy(cairo);
  }
};

// One (font code, size) entry: files, hb and scaled are parallel vectors indexed by position in
// choice.Files, which is what GlyphRun::Face refers to.
struct FontSet::Sized {
  FaceChoice choice;
  std::vector<File*> files;
  std::vector<hb_font_t*> hb;
  std::vector<cairo_scaled_font_t*> scaled;
  ~Sized() {
    for (auto* f : hb) hb_font_destroy(f);
    for (auto* s : scaled) cairo_scaled_font_destroy(s);
  }
};

namespace {

struct FaceRef {
  FT_Face face;
  void* lib;  // FontSet::Lib*
};

// HarfBuzz table callback: asks FreeType for the table's length, then copies the table into a
// malloc'd buffer that the blob frees with std::free; tag 0, a missing table or an empty one
// yields no blob.
hb_blob_t* LoadTable(hb_face_t*, hb_tag_t tag, void* user) {
  FT_Face face = static_cast<FT_Face>(user);
  FT_ULong len = 0;
  if (tag == 0 || FT_Load_Sfnt_Table(face, tag, 0, nullptr, &len) != 0 || len == 0) return nullptr;
  auto* buf = static_cast<FT_Byte*>(std::malloc(len));
  if (buf == nullptr) return nullptr;
  if (FT_Load_Sfnt_Table(face, tag, 0, buf, &len) != 0) {
    std::free(buf);
    return nullptr;
  }
  return hb_blob_create(reinterpret_cast<const char*>(buf), static_cast<unsigned>(len), HB_MEMORY_MODE_WRITABLE,
                        buf, std::free);
}

}  // namespace

Result<std::shared_ptr<FontSet>> FontSet::Load(std::span<const EmbeddedFile> embedded) {
  std::shared_ptr<FontSet> set(new FontSet());
  set->lib_ = std::shared_ptr<Lib>(new Lib(), [](Lib* l) { Lib::Release(l); });
  if (FT_Init_FreeType(&set->lib_->ft) != 0) return Error::New("FreeType başlatılamadı");

  std::vector<std::string> needed;
  // Collects every file of every chain plus both fallbacks; names repeated across chains are
  // loaded once thanks to the files_ check below.
  for (const auto& [code, chain] : Faces()) needed.insert(needed.end(), chain.begin(), chain.end());
  needed.push_back(kFallbackRegular);
  needed.push_back(kFallbackBold);
  for (const auto& name : needed) {
    if (set->files_.count(name) != 0) continue;
    const EmbeddedFile* ef = FindEmbedded(embedded, name);
    if (ef == nullptr) return Error::New(name + ": dosya yok");
    auto file = std::make_unique<File>();
    file->name = name;
    FT_Error err = FT_New_Memory_Face(set->lib_->ft, ef->Data.data(), static_cast<FT_Long>(ef->Data.size()), 0,
                                      &file->ft);
    if (err != 0 || file->ft == nullptr || file->ft->num_glyphs < 2) {
      if (file->ft != nullptr) FT_Done_Face(file->ft);
      return Error::New(name + ": FreeType hata " + std::to_string(err));
    }
    if (FT_Select_Charmap(file->ft, FT_ENCODING_UNICODE) != 0) {
      FT_Done_Face(file->ft);
      return Error::New(name + ": Unicode tablosu yok");
    }
    // Cairo owns the FreeType face from here and frees it (and with the last
    // face the library) when its own caches let go of it.
    file->cairo = cairo_ft_font_face_create_for_ft_face(file->ft, 0);
    // The library reference is taken before the user data is attached, so the destroy callback's
    // Release has a matching increment; on failure it is undone by hand.
    set->lib_->refs.fetch_add(1);
    Lib* lib = set->lib_.get();
    auto* ref = new FaceRef{file->ft, lib};
    if (cairo_font_face_set_user_data(file->cairo, &kFaceKey, ref, [](void* p) {
          auto* r = static_cast<FaceRef*>(p);
          FT_Done_Face(r->face);
          Lib::Release(static_cast<Lib*>(r->lib));
          delete r;
        }) != CAIRO_STATUS_SUCCESS) {
      delete ref;
      Lib::Release(lib);
      FT_Done_Face(file->ft);
      return Error::New(name + ": Cairo yazı yüzü kurulamadı");
    }
    // HarfBuzz reads the tables through FreeType, which unpacks WOFF2. The
    // face stays alive through Cairo's reference, held until File is gone.
    file->hb = hb_face_create_for_tables(LoadTable, file->ft, nullptr);
    hb_face_set_upem(file->hb, file->ft->units_per_EM);
    set->files_.emplace(name, std::move(file));
  }
  return set;
}

// Sized entries point at File objects and their HarfBuzz faces, so the cache is emptied before the
// files; lib_ drops the set's library reference last.
FontSet::~FontSet() {
  cache_.clear();
  files_.clear();
}

FontSet::Sized& FontSet::Get(Font f, double px) {
  // Sizes are keyed in 1/64 px: 15.3 px gives llround(979.2) = 979, i.e. 15.296875 px, and every
  // request rounding to 979 shares one entry.
  const int64_t key_px = std::llround(px * 64);
  auto key = std::make_pair(Font(f & 0x3F), key_px);
  auto it = cache_.find(key);
  if (it != cache_.end()) return *it->second;

  auto s = std::make_unique<Sized>();
  s->choice = ChooseFace(f);
  const double size = double(key_px) / 64;
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_matrix_t ctm;
  cairo_matrix_init_identity(&ctm);
  cairo_matrix_t fm;
  // Cairo's y axis points down, so leaning the tops to the right is a
  // negative x-by-y shear.
  cairo_matrix_init(&fm, size, 0, s->choice.Synthetic ? -size * std::tan(kSyntheticSlant) : 0, size, 0, 0);
  for (const auto& name : s->choice.Files) {
    File* file = files_.at(name).get();
    s->files.push_back(file);
    hb_font_t* hf = hb_font_create(file->hb);
    const int scale = static_cast<int>(std::lround(size * 64));
    hb_font_set_scale(hf, scale, scale);
    s->hb.push_back(hf);
    s->scaled.push_back(cairo_scaled_font_create(file->cairo, &fm, &ctm, opts));
  }
  cairo_font_options_destroy(opts);
  return *cache_.emplace(key, std::move(s)).first->second;
}

std::vector<GlyphRun> FontSet::Shape(std::string_view s, Font f, double px, double& advance) {
  advance = 0;
  std::vector<GlyphRun> runs;
  // Empty text, or a size that is zero, negative or NaN, shapes to nothing with advance 0 and
  // builds no cache entry.
  if (s.empty() || !(px > 0)) return runs;
  Sized& sz = Get(f, px);
  const std::u32string cps = DecodeUtf8(s);

  // Each character goes to the first face that has it; a character no face
  // has stays with its neighbours (or the main face) and shows as notdef.
  std::vector<size_t> owner(cps.size(), 0);
  for (size_t i = 0; i < cps.size(); ++i) {
    size_t pick = SIZE_MAX;
    for (size_t k = 0; k < sz.files.size(); ++k) {
      if (FT_Get_Char_Index(sz.files[k]->ft, cps[i]) != 0) {
        pick = k;
        break;
      }
    }
    // Example: with chain [subset A, subset B, fallback], if only the fallback has the middle
    // character of three, owners are 0, 2, 0 and three runs result; an uncovered character takes
    // the previous owner, or face 0 at the start.
    owner[i] = pick != SIZE_MAX ? pick : (i > 0 ? owner[i - 1] : 0);
  }

  hb_buffer_t* buf = hb_buffer_create();
  double pen = 0;
  size_t i = 0;
  while (i < cps.size()) {
    size_t j = i;
    while (j < cps.size() && owner[j] == owner[i]) ++j;
    hb_buffer_clear_contents(buf);
    // The whole string goes in as context with only [i, j) as the item, so shaping at run edges
    // still sees neighbouring characters.
    hb_buffer_add_codepoints(buf, reinterpret_cast<const hb_codepoint_t*>(cps.data()), static_cast<int>(cps.size()),
                             static_cast<unsigned>(i), static_cast<int>(j - i));
    hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
    hb_buffer_set_script(buf, HB_SCRIPT_LATIN);
    hb_buffer_set_language(buf, hb_language_get_default());
    hb_shape(sz.hb[owner[i]], buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    GlyphRun run;
    run.Face = owner[i];
    run.Glyphs.reserve(n);
    for (unsigned g = 0; g < n; ++g) {
      run.Glyphs.push_back(info[g].codepoint);
      // The pen carries across runs, so X is relative to the text origin; y is negated because
      // HarfBuzz's y axis points up and Cairo's down.
      run.X.push_back(float(pen + pos[g].x_offset / 64.0));
      run.Y.push_back(float(-pos[g].y_offset / 64.0));
      pen += pos[g].x_advance / 64.0;
    }
    runs.push_back(std::move(run));
    i = j;
  }
  hb_buffer_destroy(buf);
  advance = pen;
  return runs;
}

// Must get the same f and px as the Shape call that made the runs, since run.Face indexes the
// chain of that Sized entry.
void FontSet::Draw(cairo_t* cr, const std::vector<GlyphRun>& runs, Font f, double px, double x, double y) {
  if (runs.empty()) return;
  Sized& sz = Get(f, px);
  std::vector<cairo_glyph_t> glyphs;
  for (const auto& run : runs) {
    glyphs.clear();
    for (size_t g = 0; g < run.Glyphs.size(); ++g) {
      glyphs.push_back(cairo_glyph_t{run.Glyphs[g], x + run.X[g], y + run.Y[g]});
    }
    cairo_set_scaled_font(cr, sz.scaled[run.Face]);
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  }
}

}  // namespace kivora::ui::render
