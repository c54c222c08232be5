// The Renderer on a Cairo image surface in device pixels. The shell hands the
// finished frame to the window; tests and benchmarks read its pixels directly.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ui/render/fonts.h"
#include "ui/render/types.h"

typedef struct _cairo_surface cairo_surface_t;

namespace kivora::ui::render {

inline constexpr int kMaxImageSide = 8192;

class CairoRenderer final : public Renderer {
 public:
  explicit CairoRenderer(std::shared_ptr<FontSet> fonts);
  ~CairoRenderer() override;
  CairoRenderer(const CairoRenderer&) = delete;
  CairoRenderer& operator=(const CairoRenderer&) = delete;

  // A frame of dev_w×dev_h device pixels, `scale` device pixels per logical
  // unit. The content is kept when the size does not change.
  void Resize(int dev_w, int dev_h, float scale);
  // Starts a frame: drops every clip left over from the previous one.
  void BeginFrame();

  int DeviceWidth() const { return dev_w_; }
  int DeviceHeight() const { return dev_h_; }
  float Scale() const { return scale_; }
  // 32-bit pixels, native-endian 0xAARRGGBB with premultiplied alpha.
  const uint8_t* Pixels();
  int Stride() const;
  // The pixel at device (x, y), un-premultiplied.
  Color Pixel(int x, int y);
  // Number of stored images (for the image-store tests).
  size_t Images() const { return images_.size(); }

  void Size(float& w, float& h) const override;
  void Clear(Color c) override;
  void FillRect(const Rect& r, Color c, float radius) override;
  void StrokeRect(const Rect& r, Color c, float width) override;
  void Line(float x0, float y0, float x1, float y1, float width, Color c) override;
  void Polyline(std::span<const float> pts, float width, Color c) override;
  void Circle(float cx, float cy, float r, Color c, bool filled) override;
  void FillPolygon(std::span<const float> pts, Color c) override;
  void FillPaths(std::span<const std::vector<float>> contours, Color c) override;
  void Text(std::string_view s, float x, float y, Font f, float size, Color c) override;
  float TextWidth(std::string_view s, Font f, float size) override;
  void UploadImage(const std::string& key, ByteView rgba, int w, int h) override;
  void Image(const std::string& key, const Rect& r) override;
  void Clip(const Rect& r) override;
  void Unclip() override;

 private:
  struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const;
  };
  using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

  void SetColor(Color c);
  void Contour(std::span<const float> pts);

  std::shared_ptr<FontSet> fonts_;
  Surface surface_;
  cairo_t* cr_ = nullptr;
  int dev_w_ = 0, dev_h_ = 0;
  float scale_ = 1;
  int clips_ = 0;
  std::map<std::string, Surface, std::less<>> images_;
};

}  // namespace kivora::ui::render
