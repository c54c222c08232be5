// SVG path data ("d" attributes) turned into flat polylines. Icons and the
// logo are drawn from these; curves and arcs are flattened here so the
// renderer only ever sees straight segments.
#pragma once

#include <string_view>
#include <vector>

namespace kivora::ui::vecpath {

// One sub-path: x,y pairs. A closed sub-path does not repeat its first point.
struct Sub {
  std::vector<float> Pts;
  bool Closed = false;
};

// Pieces per cubic or quadratic segment.
inline constexpr int kCurveSteps = 12;

// The sub-paths of `d` in the path-data grammar of SVG 1.1 (M L H V C S Q T A Z,
// both cases). Parsing stops at the first character that does not fit where it
// stands, keeping what was built; sub-paths of fewer than two points are dropped.
std::vector<Sub> Parse(std::string_view d);

}  // namespace kivora::ui::vecpath
