// Draws the window icons (icon-16.png ... icon-256.png) from the logo's mark.
// Usage: kivora_brand_icons ASSETS/brand   (reads logo.svg, writes the PNGs)
#include <cairo.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ui/brand/brand.h"

// Reads logo.svg from the given folder and takes the bounding box of every contour in parts whose
// ID starts with kMarkPrefix. Those parts are drawn into square ARGB PNGs of seven sizes. Returns
// 2 on bad usage, and 1 when no mark part exists or a PNG cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kivora_brand_icons DIR\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::ifstream in(dir / "logo.svg", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  kivora::ui::brand::Logo logo = kivora::ui::brand::Read(text.str());
  // The box starts inverted, so the first point sets it; if no point is seen, x0 stays above x1,
  // which the check below catches.
  float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
  for (const auto& p : logo.Parts) {
    if (p.ID.rfind(kivora::ui::brand::kMarkPrefix, 0) != 0) continue;
    for (const auto& c : p.Contours) {
      // Contours are flat x,y pairs; the i + 1 bound ignores a trailing odd value.
      for (size_t i = 0; i + 1 < c.size(); i += 2) {
        x0 = std::min(x0, c[i]);
        x1 = std::max(x1, c[i]);
        y0 = std::min(y0, c[i + 1]);
        y1 = std::max(y1, c[i + 1]);
      }
    }
  }
  if (x0 > x1) {
    std::cerr << "no mark parts in logo.svg\n";
    return 1;
  }
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    // The longer side sets one scale for both axes, keeping the mark's shape, and the shorter axis
    // is centred. For example, a mark 200 wide and 100 tall at size 64 gives pad 2 and k = 60/200
    // = 0.3, and y shifts by 2 + (100/2) × 0.3 = 17.
    const double side = std::max(x1 - x0, y1 - y0);
    // Icons under 32 pixels get no padding, so the smallest sizes use every pixel.
    const double pad = size >= 32 ? size / 32.0 : 0;
    const double k = (size - 2 * pad) / side;
    cairo_translate(cr, pad + ((side - (x1 - x0)) / 2) * k, pad + ((side - (y1 - y0)) / 2) * k);
    cairo_scale(cr, k, k);
    cairo_translate(cr, -x0, -y0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    // All contours of one part form a single path filled in that part's solid colour; parts are
    // filled in document order, so later ones paint over earlier ones.
    for (const auto& p : logo.Parts) {
      if (p.ID.rfind(kivora::ui::brand::kMarkPrefix, 0) != 0) continue;
      for (const auto& c : p.Contours) {
        cairo_move_to(cr, c[0], c[1]);
        for (size_t i = 2; i + 1 < c.size(); i += 2) cairo_line_to(cr, c[i], c[i + 1]);
        cairo_close_path(cr);
      }
      cairo_set_source_rgb(cr, p.Solid.R / 255.0, p.Solid.G / 255.0, p.Solid.B / 255.0);
      cairo_fill(cr);
    }
    auto out = dir / ("icon-" + std::to_string(size) + ".png");
    if (cairo_surface_write_to_png(s, out.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  return 0;
}
