/*
 * Reads the logo and window icons that are built into the binary. Read goes over an SVG document
 * twice. The first pass keeps a stack of group transforms and turns each path inside a group with
 * a usable transform into a Part with mapped points. The second pass adds every other path as it
 * stands. The Part pieces (ID, colour from ParseSolid, contours from Flatten) come from MakePart.
 * DecodePNG turns cairo's premultiplied pixels into straight RGBA, and Icons calls it for each
 * icon size that is present.
 */
#include "ui/brand/brand.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ui/vecpath/svg.h"
#include "ui/vecpath/vecpath.h"

namespace kivora::ui::brand {
namespace {

// The map x·s+tx, y·s+ty; the defaults are the identity, which Read uses for paths outside any
// transformed group.
struct Affine {
  float tx = 0, ty = 0, s = 1;
};

// "translate(tx ty) scale(s)" with blanks or commas between the numbers.
std::optional<Affine> ParseTransform(std::string_view t) {
  // Shared cursor into `t` for the three lambdas; each one moves it only past what it matched.
  size_t p = 0;
  auto skip = [&](std::string_view set) {
    while (p < t.size() && set.find(t[p]) != std::string_view::npos) ++p;
  };
  auto word = [&](std::string_view w) {
    skip(" \t\n\r");
    if (t.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  };
  // strtof needs a NUL-terminated string, so at most 64 characters are copied from the cursor. On
  // failure the cursor stays where it was.
  auto number = [&](float& out) {
    skip(" \t\n\r");
    std::string rest(t.substr(p, 64));
    char* end = nullptr;
    out = std::strtof(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    p += size_t(end - rest.c_str());
    return true;
  };
  Affine a;
  if (!word("translate") || !word("(") || !number(a.tx)) return std::nullopt;
  // A comma is allowed only between tx and ty. Between other tokens only blanks are skipped.
  skip(" \t\n\r,");
  if (!number(a.ty) || !word(")") || !word("scale") || !word("(") || !number(a.s) || !word(")")) return std::nullopt;
  skip(" \t\n\r");
  // Trailing text, or a second transform, rejects the whole string. For example "translate(1 2)
  // scale(3) rotate(9)" gives nullopt.
  if (p != t.size()) return std::nullopt;
  return a;
}

// The colour comes from data-solid if the element has it, otherwise from fill, otherwise
// kDefaultSolid. The transform is applied to each x,y pair, and a last odd coordinate is left
// unmapped.
Part MakePart(const vecpath::Element& el, const Affine& a) {
  Part p;
  if (auto id = el.Attrs.find("id"); id != el.Attrs.end()) p.ID = id->second;
  auto solid = el.Attrs.find("data-solid");
  if (solid == el.Attrs.end()) solid = el.Attrs.find("fill");
  p.Solid = solid == el.Attrs.end() ? kDefaultSolid : ParseSolid(solid->second);
  if (auto d = el.Attrs.find("d"); d != el.Attrs.end()) p.Contours = Flatten(d->second);
  for (auto& c : p.Contours) {
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      c[i] = c[i] * a.s + a.tx;
      c[i + 1] = c[i + 1] * a.s + a.ty;
    }
  }
  return p;
}

}  // namespace

// Example: "#1a2B3c" gives v = 0x1A2B3C. Shorthand such as "#abc" fails the length check and gives
// kDefaultSolid.
render::Color ParseSolid(std::string_view s) {
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return kDefaultSolid;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return kDefaultSolid;
    v = v * 16 + uint32_t(d);
  }
  return render::Hex(v);
}

std::vector<std::vector<float>> Flatten(std::string_view d) {
  std::vector<std::vector<float>> out;
  for (auto& s : vecpath::Parse(d)) {
    // Subpaths with fewer than six floats, that is fewer than three points, are dropped because
    // they enclose no area.
    if (s.Pts.size() >= 6) out.push_back(std::move(s.Pts));
  }
  return out;
}

// In the result, parts from transformed groups come first in document order, followed by all other
// paths in document order.
Logo Read(std::string_view svg) {
  Logo logo;
  // Paths inside a transformed group, by their position in the document.
  std::vector<std::string_view> grouped;
  std::vector<Affine> stack;
  // One entry per open group, saying whether its transform parsed. A group with no transform, or
  // one that fails to parse, pushes false, so its paths are left to the second pass unmapped.
  // Transforms of nested groups are not composed; only the innermost one applies.
  std::vector<bool> transformed;
  vecpath::ForEachElement(svg, [&](const vecpath::Element& el) {
    if (el.Name == "svg" && !el.Closing) {
      if (auto vb = el.Attrs.find("viewBox"); vb != el.Attrs.end()) {
        float x = 0, y = 0, w = 0, h = 0;
        // Only the x origin, width and height are kept. The y value is parsed and then dropped. If
        // fewer than four numbers are read, the Logo keeps its zeros.
        if (std::sscanf(vb->second.c_str(), " %f%*[ ,]%f%*[ ,]%f%*[ ,]%f", &x, &y, &w, &h) == 4) {
          logo.VX = x;
          logo.VW = w;
          logo.VH = h;
        }
      }
    } else if (el.Name == "g") {
      if (el.Closing) {
        if (!transformed.empty()) transformed.pop_back();
        if (!stack.empty()) stack.pop_back();
        return;
      }
      // A self-closing group has no matching closing tag, so it pushes nothing. This keeps both
      // stacks balanced.
      if (el.SelfClosing) return;
      std::optional<Affine> a;
      if (auto t = el.Attrs.find("transform"); t != el.Attrs.end()) a = ParseTransform(t->second);
      transformed.push_back(a.has_value());
      stack.push_back(a.value_or(Affine{}));
    } else if (el.Name == "path" && !el.Closing && !transformed.empty() && transformed.back()) {
      logo.Parts.push_back(MakePart(el, stack.back()));
      grouped.push_back(el.Raw);
    }
  });
  vecpath::ForEachElement(svg, [&](const vecpath::Element& el) {
    if (el.Name != "path" || el.Closing) return;
    for (auto g : grouped) {
      // A path is matched by the address of its Raw view, not by its text, so two identical path
      // elements stay separate. This assumes both passes yield views into the same `svg` buffer.
      if (g.data() == el.Raw.data()) return;
    }
    logo.Parts.push_back(MakePart(el, Affine{}));
  });
  return logo;
}

const Logo& Builtin() {
  // Parsed once on the first call, as a function-local static. If logo.svg is not embedded, the
  // result is an empty Logo.
  static const Logo logo = [] {
    const EmbeddedFile* f = FindEmbedded(EmbeddedArt(), "logo.svg");
    return f == nullptr ? Logo{} : Read(AsChars(f->Data));
  }();
  return logo;
}

Result<Image> DecodePNG(ByteView png) {
  struct Reader {
    ByteView data;
    size_t pos = 0;
  } rd{png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int len) {
        auto* r = static_cast<Reader*>(closure);
        // Fails when fewer than `len` bytes remain. Cairo then returns a surface in an error
        // state, which the status check below catches.
        if (r->data.size() - r->pos < len) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data.data() + r->pos, len);
        r->pos += len;
        return CAIRO_STATUS_SUCCESS;
      },
      &rd);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    std::string why = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return Error::New("brand: PNG okunamadı: " + why);
  }
  // Flush so that the pixel data reflects every pending drawing before it is read directly.
  cairo_surface_flush(s);
  Image img;
  img.W = cairo_image_surface_get_width(s);
  img.H = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const cairo_format_t fmt = cairo_image_surface_get_format(s);
  const uint8_t* data = cairo_image_surface_get_data(s);
  img.RGBA.resize(size_t(img.W) * size_t(img.H) * 4);
  for (int y = 0; y < img.H; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < img.W; ++x) {
      uint32_t px = row[x];
      // Each pixel is read as a native uint32 with alpha in the top byte. In RGB24 that byte
      // carries no meaning, so alpha is forced to 255.
      uint32_t a = fmt == CAIRO_FORMAT_RGB24 ? 255 : px >> 24;
      // Undoes premultiplication with rounding. Example: a=128, v=64 gives (16320+64)/128 = 128.
      // min caps rounding overshoot at 255, and a zero alpha gives black.
      auto un = [a](uint32_t v) { return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a); };
      uint8_t* o = &img.RGBA[(size_t(y) * size_t(img.W) + size_t(x)) * 4];
      o[0] = uint8_t(un((px >> 16) & 0xFF));
      o[1] = uint8_t(un((px >> 8) & 0xFF));
      o[2] = uint8_t(un(px & 0xFF));
      o[3] = uint8_t(a);
    }
  }
  cairo_surface_destroy(s);
  return img;
}

std::vector<Image> Icons(std::span<const EmbeddedFile> files) {
  std::vector<Image> out;
  // Sizes are tried from smallest to largest, so the result is in ascending size order. Sizes that
  // are missing or fail to decode are skipped without notice.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const EmbeddedFile* f = FindEmbedded(files, "icon-" + std::to_string(size) + ".png");
    if (f == nullptr) continue;
    auto img = DecodePNG(f->Data);
    if (img) out.push_back(std::move(*img));
  }
  return out;
}

std::vector<Image> Icons() { return Icons(EmbeddedArt()); }

}  // namespace kivora::ui::brand
