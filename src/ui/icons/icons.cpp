/*
 * Loads the embedded outline icons and strokes them. Load takes each embedded .svg file and runs
 * the d attributes of its visible paths (from PathData) through vecpath::Parse. It stores the
 * resulting subpaths under the file's base name. Draw scales those 24-unit points into the
 * requested square and strokes each subpath as a polyline. Badge places an icon inside a rounded
 * square.
 */
#include "ui/icons/icons.h"

#include <algorithm>

#include "ui/vecpath/svg.h"

namespace kivora::ui::icons {

std::vector<std::string> PathData(std::string_view svg) {
  std::vector<std::string> out;
  vecpath::ForEachElement(svg, [&](const vecpath::Element& el) {
    if (el.Closing || el.Name != "path") return;
    // Matches the raw text exactly, so only the double-quoted form stroke="none" is skipped.
    if (el.Raw.find("stroke=\"none\"") != std::string_view::npos) return;
    auto d = el.Attrs.find("d");
    if (d != el.Attrs.end()) out.push_back(d->second);
  });
  return out;
}

Set Load(std::span<const EmbeddedFile> files) {
  Set set;
  for (const auto& f : files) {
    std::string_view name = f.Name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".svg") continue;
    name.remove_suffix(4);
    // Example: "tabler/alarm.svg" becomes "alarm". When two files share a base name, the later one
    // replaces the earlier.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::vector<vecpath::Sub> subs;
    for (const auto& d : PathData(AsChars(f.Data))) {
      for (auto& s : vecpath::Parse(d)) subs.push_back(std::move(s));
    }
    set[std::string(name)] = std::move(subs);
  }
  return set;
}

const Set& Builtin() {
  static const Set set = Load(EmbeddedIcons());
  return set;
}

void Draw(render::Renderer& r, const Set& set, std::string_view name, render::Color c, float x, float y,
          float size) {
  auto it = set.find(name);
  // The !(size > 0) test also rejects NaN.
  if (it == set.end() || !(size > 0)) return;
  const float k = size / 24;
  // The stroke is 2 units at the 24-unit design size, with a floor of 1.1. Size 48 gives width 4,
  // and size 12 gives 1.1 instead of 1.
  const float width = std::max(1.1f, 2 * size / 24);
  std::vector<float> pts;
  for (const auto& sub : it->second) {
    pts.clear();
    for (size_t i = 0; i + 1 < sub.Pts.size(); i += 2) {
      pts.push_back(x + sub.Pts[i] * k);
      pts.push_back(y + sub.Pts[i + 1] * k);
    }
    // Closed subpaths repeat their first point so that the stroke returns to the start.
    if (sub.Closed) {
      pts.push_back(pts[0]);
      pts.push_back(pts[1]);
    }
    r.Polyline(pts, width, c);
  }
}

void Draw(render::Renderer& r, std::string_view name, render::Color c, float x, float y, float size) {
  Draw(r, Builtin(), name, c, x, y, size);
}

void Badge(render::Renderer& r, std::string_view name, render::Color bg, float x, float y, float size,
           render::Color fg) {
  // The corner radius is 0.3·size, and the icon is inset 0.2·size on each side, which leaves it
  // 0.6·size wide.
  r.FillRect(render::Rect{x, y, size, size}, bg, 0.3f * size);
  Draw(r, name, fg, x + 0.2f * size, y + 0.2f * size, 0.6f * size);
}

}  // namespace kivora::ui::icons
