/*
 * Implements the Renderer on a cairo ARGB32 image surface held in device pixels. Callers work in
 * logical units: Resize scales the context by the display scale, and Size divides it back out.
 * Text is the exception; it drops to device space so the glyphs are shaped at their real pixel
 * size. Clip and Unclip pair cairo save/restore and keep a count, which BeginFrame unwinds.
 * Uploaded images are kept by key as premultiplied surfaces, and Image draws them scaled.
 */
#include "ui/render/cairo_renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivora::ui::render {

void CairoRenderer::SurfaceDeleter::operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }

// Starts with a 1×1 surface so that the surface and cr_ exist before the first real Resize.
CairoRenderer::CairoRenderer(std::shared_ptr<FontSet> fonts) : fonts_(std::move(fonts)) { Resize(1, 1, 1); }

CairoRenderer::~CairoRenderer() {
  if (cr_ != nullptr) cairo_destroy(cr_);
}

void CairoRenderer::Resize(int dev_w, int dev_h, float scale) {
  dev_w = std::max(1, dev_w);
  dev_h = std::max(1, dev_h);
  // The negated test also maps NaN to 1.
  if (!(scale > 0)) scale = 1;
  // Unchanged size and scale keep the surface and any clips in place.
  if (surface_ && dev_w == dev_w_ && dev_h == dev_h_ && scale == scale_) return;
  if (cr_ != nullptr) cairo_destroy(cr_);
  surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dev_w, dev_h));
  cr_ = cairo_create(surface_.get());
  dev_w_ = dev_w;
  dev_h_ = dev_h;
  scale_ = scale;
  // The new context carries no saved states, so the clip count starts over.
  clips_ = 0;
  // From here on, every drawing call works in logical units.
  cairo_scale(cr_, scale_, scale_);
}

void CairoRenderer::BeginFrame() {
  while (clips_ > 0) Unclip();
  // Unwinds every Clip that is still open, then clears anything left, so each frame starts
  // unclipped.
  cairo_reset_clip(cr_);
}

const uint8_t* CairoRenderer::Pixels() {
  cairo_surface_flush(surface_.get());
  return cairo_image_surface_get_data(surface_.get());
}

int CairoRenderer::Stride() const { return cairo_image_surface_get_stride(surface_.get()); }

Color CairoRenderer::Pixel(int x, int y) {
  // x and y are device pixels. Outside the surface the result is transparent black.
  if (x < 0 || y < 0 || x >= dev_w_ || y >= dev_h_) return Color{0, 0, 0, 0};
  uint32_t px;
  std::memcpy(&px, Pixels() + y * Stride() + x * 4, 4);
  uint8_t a = uint8_t(px >> 24);
  // Undoes premultiplication, as DecodePNG does; the colour channels of a fully transparent pixel
  // become 0.
  auto un = [a](uint32_t v) { return a == 0 ? uint8_t(0) : uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a)); };
  return Color{un((px >> 16) & 0xFF), un((px >> 8) & 0xFF), un(px & 0xFF), a};
}

void CairoRenderer::Size(float& w, float& h) const {
  w = float(dev_w_) / scale_;
  h = float(dev_h_) / scale_;
}

void CairoRenderer::SetColor(Color c) {
  cairo_set_source_rgba(cr_, c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0);
}

void CairoRenderer::Contour(std::span<const float> pts) {
  // Needs at least one point. The fill callers check for six floats first.
  cairo_move_to(cr_, pts[0], pts[1]);
  for (size_t i = 2; i + 1 < pts.size(); i += 2) cairo_line_to(cr_, pts[i], pts[i + 1]);
  cairo_close_path(cr_);
}

void CairoRenderer::Clear(Color c) {
  cairo_save(cr_);
  // SOURCE replaces the pixels, alpha included, instead of blending over them.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  SetColor(c);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void CairoRenderer::FillRect(const Rect& r, Color c, float radius) {
  if (r.Empty()) return;
  cairo_new_path(cr_);
  // The radius is capped at half the shorter side, so a 10×4 rect with radius 5 gets rad 2.
  const double rad = std::min({double(radius), r.W / 2.0, r.H / 2.0});
  if (radius <= 0 || rad <= 0) {
    cairo_rectangle(cr_, r.X, r.Y, r.W, r.H);
  } else {
    const double x0 = r.X, y0 = r.Y, x1 = r.X + r.W, y1 = r.Y + r.H;
    double cx = x0 + rad, cy = y0;
    cairo_move_to(cr_, cx, cy);
    // A quadratic corner from the current point through control (qx, qy) to
    // (ex, ey), written as the equivalent cubic.
    auto quad = [&](double qx, double qy, double ex, double ey) {
      cairo_curve_to(cr_, cx + 2.0 / 3 * (qx - cx), cy + 2.0 / 3 * (qy - cy), ex + 2.0 / 3 * (qx - ex),
                     ey + 2.0 / 3 * (qy - ey), ex, ey);
      cx = ex;
      cy = ey;
    };
    auto line = [&](double x, double y) {
      cairo_line_to(cr_, x, y);
      cx = x;
      cy = y;
    };
    // Clockwise from the top edge; each corner uses the rectangle's corner point as its control.
    line(x1 - rad, y0);
    quad(x1, y0, x1, y0 + rad);
    line(x1, y1 - rad);
    quad(x1, y1, x1 - rad, y1);
    line(x0 + rad, y1);
    quad(x0, y1, x0, y1 - rad);
    line(x0, y0 + rad);
    quad(x0, y0, x0 + rad, y0);
    cairo_close_path(cr_);
  }
  SetColor(c);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

void CairoRenderer::StrokeRect(const Rect& r, Color c, float width) {
  if (r.Empty() || !(width > 0)) return;
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.X, r.Y, r.W, r.H);
  SetColor(c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  cairo_stroke(cr_);
}

void CairoRenderer::Line(float x0, float y0, float x1, float y1, float width, Color c) {
  if (!(width > 0)) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, x0, y0);
  cairo_line_to(cr_, x1, y1);
  SetColor(c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_stroke(cr_);
}

void CairoRenderer::Polyline(std::span<const float> pts, float width, Color c) {
  // Needs at least two points. Round caps and joins keep the icon strokes smooth.
  if (pts.size() < 4 || !(width > 0)) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, pts[0], pts[1]);
  for (size_t i = 2; i + 1 < pts.size(); i += 2) cairo_line_to(cr_, pts[i], pts[i + 1]);
  SetColor(c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr_);
}

void CairoRenderer::Circle(float cx, float cy, float r, Color c, bool filled) {
  if (!(r > 0)) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, cx, cy, r, 0, 2 * M_PI);
  SetColor(c);
  if (filled) {
    cairo_fill(cr_);
  } else {
    // Outlines always use a fixed width of 1.5.
    cairo_set_line_width(cr_, 1.5);
    cairo_stroke(cr_);
  }
}

void CairoRenderer::FillPolygon(std::span<const float> pts, Color c) {
  if (pts.size() < 6) return;
  cairo_new_path(cr_);
  Contour(pts);
  SetColor(c);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

void CairoRenderer::FillPaths(std::span<const std::vector<float>> contours, Color c) {
  // All contours go into one path and are filled once, so under the winding rule overlapping
  // contours merge and an inner contour wound the other way cuts a hole.
  cairo_new_path(cr_);
  bool any = false;
  for (const auto& pts : contours) {
    if (pts.size() < 6) continue;
    Contour(pts);
    any = true;
  }
  if (!any) return;
  SetColor(c);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

void CairoRenderer::Text(std::string_view s, float x, float y, Font f, float size, Color c) {
  if (s.empty() || !(size > 0)) return;
  // The size is scaled to device pixels, and the matrix is reset so that the glyphs are not scaled
  // a second time.
  const double px = double(size) * scale_;
  double advance = 0;
  auto runs = fonts_->Shape(s, f, px, advance);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  SetColor(c);
  fonts_->Draw(cr_, runs, f, px, double(x) * scale_, double(y) * scale_);
  cairo_restore(cr_);
}

float CairoRenderer::TextWidth(std::string_view s, Font f, float size) {
  if (s.empty() || !(size > 0)) return 0;
  double advance = 0;
  fonts_->Shape(s, f, double(size) * scale_, advance);
  // The font set measures at device size; dividing by scale_ returns logical units.
  return float(advance / scale_);
}

void CairoRenderer::UploadImage(const std::string& key, ByteView rgba, int w, int h) {
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return;
  // The data must be exactly w·h tightly packed RGBA pixels. Anything else is ignored.
  if (rgba.size() != size_t(w) * size_t(h) * 4) return;
  auto it = images_.find(key);
  // An existing surface is reused only when its size matches; otherwise it is replaced.
  if (it != images_.end() && (cairo_image_surface_get_width(it->second.get()) != w ||
                              cairo_image_surface_get_height(it->second.get()) != h)) {
    images_.erase(it);
    it = images_.end();
  }
  if (it == images_.end()) {
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return;
    it = images_.emplace(key, std::move(s)).first;
  }
  cairo_surface_t* s = it->second.get();
  cairo_surface_flush(s);
  uint8_t* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst + y * stride);
    const uint8_t* src = rgba.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, src += 4) {
      const uint32_t a = src[3];
      // Cairo stores premultiplied colour. Example: a=128, v=255 gives (32640+127)/255 = 128.
      auto pm = [a](uint32_t v) { return (v * a + 127) / 255; };
      row[x] = (a << 24) | (pm(src[0]) << 16) | (pm(src[1]) << 8) | pm(src[2]);
    }
  }
  // Tells cairo the pixels were written directly, so it does not draw from stale cached data.
  cairo_surface_mark_dirty(s);
}

void CairoRenderer::Image(const std::string& key, const Rect& r) {
  if (r.Empty()) return;
  auto it = images_.find(key);
  if (it == images_.end()) return;
  cairo_surface_t* s = it->second.get();
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.X, r.Y, r.W, r.H);
  cairo_translate(cr_, r.X, r.Y);
  // Maps the surface's w×h pixels onto the rect, so the image stretches to fit.
  cairo_scale(cr_, r.W / w, r.H / h);
  cairo_set_source_surface(cr_, s, 0, 0);
  cairo_pattern_t* p = cairo_get_source(cr_);
  cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
  // PAD repeats the edge pixels, which stops bilinear sampling from fading the rect's borders
  // toward transparent.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CairoRenderer::Clip(const Rect& r) {
  cairo_save(cr_);
  cairo_new_path(cr_);
  // A negative width or height becomes 0, which clips everything until Unclip.
  cairo_rectangle(cr_, r.X, r.Y, std::max(0.0f, r.W), std::max(0.0f, r.H));
  cairo_clip(cr_);
  ++clips_;
}

void CairoRenderer::Unclip() {
  // Extra Unclip calls are ignored, so the count can never restore past the base state set by
  // Resize.
  if (clips_ == 0) return;
  cairo_restore(cr_);
  --clips_;
}

}  // namespace kivora::ui::render
