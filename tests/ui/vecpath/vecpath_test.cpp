/*
 * Table-driven checks of Parse, which turns SVG path data into sub-paths of flattened points
 * stored as interleaved x,y floats with a closed flag. Further tests check arc geometry against
 * circle and ellipse equations. A last test drives ForEachElement, which reports each tag of an
 * SVG document through a callback with its name, attributes and opening, closing or self-closing
 * kind.
 */
#include "ui/vecpath/vecpath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "ui/vecpath/svg.h"

namespace kivora::ui::vecpath {
namespace {

// One expected point; x and y are compared within 1e-3 because curves and arcs are flattened in
// float.
struct PointCheck {
  int index;  // negative counts from the end
  float x, y;
};
struct SubExpect {
  // Expected point count; Pts holds x and y interleaved, so the vector's size is twice this.
  size_t points;
  bool closed;
  std::vector<PointCheck> checks;
};
// A named d string and the sub-paths it must give. An empty list means Parse yields nothing, as
// for a lone moveto, a truncated segment or data not starting with a moveto. Each flattened curve
// adds 12 points, so C followed by S gives 1 + 12 + 12 = 25 points.
struct Case {
  const char* name;
  const char* d;
  std::vector<SubExpect> subs;
};

// Midpoints of flattened curves sit at index 6 of 12 pieces (t = 1/2).
const std::vector<Case> kCases = {
    {"lone moveto", "M0 0", {}},
    {"empty", "", {}},
    {"line", "M0 0 L10 0", {{2, false, {{0, 0, 0}, {1, 10, 0}}}}},
    {"implicit lineto after moveto", "M0 0 10 0 10 10", {{3, false, {{2, 10, 10}}}}},
    {"relative moveto then relative lines", "m1 1 2 0 0 2", {{3, false, {{0, 1, 1}, {1, 3, 1}, {2, 3, 3}}}}},
    {"horizontal and vertical", "M0 0 H10 V5 h-2 v-1", {{5, false, {{1, 10, 0}, {2, 10, 5}, {3, 8, 5}, {4, 8, 4}}}}},
    {"closed", "M0 0 L10 0 L10 10 Z", {{3, true, {{2, 10, 10}}}}},
    {"drawing after close starts at the sub-path start", "M0 0 L10 0 Z L0 10",
     {{2, true, {}}, {2, false, {{0, 0, 0}, {1, 0, 10}}}}},
    {"relative moveto after close is relative to the start", "M2 2 L10 2 Z m5 5 l1 0",
     {{2, true, {}}, {2, false, {{0, 7, 7}, {1, 8, 7}}}}},
    {"compact numbers", "M.5.5L-1e1,2E-1", {{2, false, {{0, 0.5f, 0.5f}, {1, -10, 0.2f}}}}},
    {"sign separates numbers", "M1-2L3-4", {{2, false, {{0, 1, -2}, {1, 3, -4}}}}},
    {"separators: tabs, line feeds, commas", "M0,0\tL3\n4\r,5 6", {{3, false, {{1, 3, 4}, {2, 5, 6}}}}},
    {"exponent only after a digit", "M0 0 L5 5 L1.e2 3", {{2, false, {{1, 5, 5}}}}},
    {"stops at an unknown character", "M0 0 L5 5 X L9 9", {{2, false, {{1, 5, 5}}}}},
    {"incomplete segment is dropped", "M0 0 L5", {}},
    {"must start with a moveto", "L5 5 L6 6", {}},
    {"cubic", "M0 0 C0 10 10 10 10 0", {{13, false, {{6, 5, 7.5f}, {-1, 10, 0}}}}},
    {"relative cubic", "M1 1 c0 10 10 10 10 0", {{13, false, {{6, 6, 8.5f}, {-1, 11, 1}}}}},
    {"quadratic", "M0 0 Q5 10 10 0", {{13, false, {{6, 5, 5}, {-1, 10, 0}}}}},
    {"S reflects a C control point", "M0 0 C0 10 10 10 10 0 S20 -10 20 0", {{25, false, {{18, 15, -7.5f}}}}},
    {"S after S reflects too", "M0 0 C0 10 10 10 10 0 S20 -10 20 0 S30 10 30 0", {{37, false, {{30, 25, 7.5f}}}}},
    {"S without a curve before uses the current point", "M0 0 S10 10 20 0", {{13, false, {{6, 6.25f, 3.75f}}}}},
    {"S after Q does not reflect", "M0 0 Q5 5 10 0 S15 5 20 0", {{25, false, {{18, 13.125f, 1.875f}}}}},
    {"T reflects a Q control point", "M0 0 Q5 10 10 0 T20 0", {{25, false, {{18, 15, -5}}}}},
    {"T after T reflects the implied control", "M0 0 Q5 10 10 0 T20 0 T30 0", {{37, false, {{30, 25, 5}}}}},
    {"T without Q uses the current point as control", "M0 0 T10 0", {{13, false, {{6, 2.5f, 0}}}}},
    {"T after C does not reflect", "M0 0 C0 10 10 10 10 0 T20 0", {{25, false, {{18, 12.5f, 0}}}}},
    {"semicircle arc", "M0 0 A5 5 0 0 1 10 0", {{17, false, {{8, 5, -5}, {-1, 10, 0}}}}},
    {"arc radii too small are scaled up", "M0 0 A1 1 0 0 1 10 0", {{17, false, {{8, 5, -5}, {-1, 10, 0}}}}},
    {"arc with the other sweep and compact flags", "M0 0a5 5 0 1010 0", {{17, false, {{8, 5, 5}, {-1, 10, 0}}}}},
    {"zero radius arc is a line", "M0 0 A0 5 0 0 1 10 0", {{2, false, {{1, 10, 0}}}}},
    {"arc to the current point adds nothing", "M0 0 L5 0 A5 5 0 0 1 5 0", {{2, false, {{1, 5, 0}}}}},
    {"short arc has at least four pieces", "M0 0 A100 100 0 0 1 10 0", {{5, false, {{-1, 10, 0}}}}},
    {"bad arc flag stops", "M0 0 L1 1 A5 5 0 2 1 10 0", {{2, false, {{1, 1, 1}}}}},
    {"vanishing radii are scaled up too", "M0 0 A1e-300 1e-300 0 0 1 10 0", {{17, false, {{8, 5, -5}, {-1, 10, 0}}}}},
    {"coordinates too large to draw stop the path", "M0 0 L1 1 L1e300 0", {{2, false, {{1, 1, 1}}}}},
};

// SCOPED_TRACE tags every failure with the case name and sub-path index, so one failing entry in
// the shared table can be told apart from the rest.
TEST(VecPath, Grammar) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto subs = Parse(c.d);
    ASSERT_EQ(subs.size(), c.subs.size());
    for (size_t i = 0; i < subs.size(); ++i) {
      SCOPED_TRACE("sub-path " + std::to_string(i));
      ASSERT_EQ(subs[i].Pts.size(), c.subs[i].points * 2);
      EXPECT_EQ(subs[i].Closed, c.subs[i].closed);
      for (const auto& pc : c.subs[i].checks) {
        size_t n = subs[i].Pts.size() / 2;
        // Negative indices count back from n: index -1 with 13 points gives k = 12, the last
        // point.
        size_t k = pc.index >= 0 ? size_t(pc.index) : n + size_t(pc.index);
        EXPECT_NEAR(subs[i].Pts[2 * k], pc.x, 1e-3) << "point " << pc.index;
        EXPECT_NEAR(subs[i].Pts[2 * k + 1], pc.y, 1e-3) << "point " << pc.index;
      }
    }
  }
}

// Three arcs from (0,0) to (10,0): radii too small, the other sweep, and rotated unequal radii
// with the large-arc flag. Each must finish on the exact float end point, not on a value that
// drifted during flattening.
TEST(VecPath, ArcPointsLieOnTheScaledCircleAndEndExactly) {
  // Radii 1 cannot span a chord of 10; they are scaled up to 5, so every
  // point lies 5 from the chord's midpoint.
  for (const char* d : {"M0 0 A1 1 0 0 1 10 0", "M0 0 A5 5 0 0 0 10 0", "M0 0 A1 2 30 1 1 10 0"}) {
    SCOPED_TRACE(d);
    auto subs = Parse(d);
    ASSERT_EQ(subs.size(), 1u);
    const auto& p = subs[0].Pts;
    // Exact equality is intended: the last point must be the given end, not a computed point near
    // it.
    EXPECT_EQ(p[p.size() - 2], 10.0f);  // exactly the end point
    EXPECT_EQ(p[p.size() - 1], 0.0f);
  }
  // Only the first arc has a known circle, centred on the chord's midpoint (5,0).
  auto p = Parse("M0 0 A1 1 0 0 1 10 0")[0].Pts;
  for (size_t i = 0; i < p.size(); i += 2) EXPECT_NEAR(std::hypot(p[i] - 5, p[i + 1]), 5, 1e-3);
}

TEST(VecPath, RotatedEllipticalArc) {
  // A quarter of an ellipse with radii 10 and 5 rotated by 90 degrees: from
  // (0,0) to (5,10) around (0,10) with the long axis vertical.
  auto subs = Parse("M0 0 A10 5 90 0 1 5 10");
  ASSERT_EQ(subs.size(), 1u);
  const auto& p = subs[0].Pts;
  for (size_t i = 0; i < p.size(); i += 2) {
    // Rotated by 90 degrees, the 10 radius runs along y and the 5 radius along x, so points on the
    // ellipse centred at (0,10) satisfy dx²/25 + dy²/100 = 1; for example, the start (0,0) gives 0
    // + 100/100 = 1.
    const double dx = p[i] - 0, dy = p[i + 1] - 10;
    EXPECT_NEAR(dx * dx / 25 + dy * dy / 100, 1, 1e-3);
  }
}

// The XML declaration and the comment produce no callback, even though the comment contains '>'. A
// '>' inside a quoted attribute value does not end the tag. That leaves six callbacks: svg, g, the
// self-closing path, the closing g, the second path and the closing svg.
TEST(Svg, ElementsAndAttributes) {
  std::vector<Element> els;
  ForEachElement(R"svg(<?xml version="1.0"?><!-- a > b --><svg viewBox='0 0 24 24'>
    <g transform="translate(1 2)"><path d="M1 1L2 2" stroke="none" fill='#fff'/></g><path d="M0 0 L1 1" data-x="a>b"/></svg>)svg",
                 [&](const Element& e) { els.push_back(e); });
  ASSERT_EQ(els.size(), 6u);
  EXPECT_EQ(els[0].Name, "svg");
  EXPECT_EQ(els[0].Attrs.at("viewBox"), "0 0 24 24");
  EXPECT_EQ(els[1].Name, "g");
  EXPECT_EQ(els[2].Name, "path");
  EXPECT_TRUE(els[2].SelfClosing);
  EXPECT_EQ(els[2].Attrs.at("stroke"), "none");
  EXPECT_EQ(els[2].Attrs.at("fill"), "#fff");
  EXPECT_TRUE(els[3].Closing);
  EXPECT_EQ(els[4].Attrs.at("data-x"), "a>b");
  EXPECT_TRUE(els[5].Closing);
  EXPECT_EQ(els[5].Name, "svg");
}

}  // namespace
}  // namespace kivora::ui::vecpath
