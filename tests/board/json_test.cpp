/*
 * Checks the JSON text written for a board Object and an Awareness against exact byte strings,
 * then reads it back. Every field is set in Full() so each value shows up in the output, and a
 * default Object shows what happens with empty values. Reading must give back an equal value,
 * accept null where a default is meant, and refuse values of the wrong type or out of range.
 */
#include <gtest/gtest.h>

#include "board/board.h"

namespace kivora::board {
namespace {

// Each field holds a value whose written form matters: a signed and fractional transform, a colour
// above the signed 32-bit range, a time with a fraction of a second, float points, markup
// characters in Text, and Params inserted out of key order.
Object Full() {
  Object o;
  o.ID = "obj1";
  o.Kind = "text";
  o.Owner = "ABCD-EFGH";
  o.Z = 3;
  o.Step = 1;
  o.Locked = true;
  o.Transform = {10.5, -2, 1, 1.25, 0.1};
  o.Style.Color = 0xFF0000FF;
  o.Style.Width = 2.5;
  o.Style.Fill = 0;
  o.Style.FontSize = 18;
  o.Style.Opacity = 1;
  o.Style.Font = "serif";
  o.Style.Bold = true;
  o.CreatedAt = TimePoint(std::chrono::nanoseconds(1700000000123400000));
  o.Points = {0.1f, 2, 0.5f};
  o.Text = "a<b & c>";
  o.Params = {{"widget", "timer"}, {"a", "1"}};
  return o;
}

TEST(ObjectJson, ExactBytes) {
  EXPECT_EQ(ObjectToJson(Full()),
            R"({"ID":"obj1","Kind":"text","Owner":"ABCD-EFGH","Z":3,"Step":1,"Locked":true,)"
            R"("Transform":{"X":10.5,"Y":-2,"ScaleX":1,"ScaleY":1.25,"Rot":0.1},)"
            R"("Style":{"Color":4278190335,"Width":2.5,"Fill":0,"FontSize":18,"Opacity":1,"Font":"serif","Bold":true},)"
            R"("CreatedAt":"2023-11-14T22:13:20.1234Z","Points":[0.1,2,0.5],"Text":"a\u003cb \u0026 c\u003e",)"
            R"("Ref":"","Widget":"","Params":{"a":"1","widget":"timer"}})");
  Object empty;
  // With default values, Style leaves out Font and Bold while its numbers stay in. Empty Points
  // and Params are written as null, and the zero time point has its own fixed text.
  EXPECT_EQ(ObjectToJson(empty),
            R"({"ID":"","Kind":"","Owner":"","Z":0,"Step":0,"Locked":false,)"
            R"("Transform":{"X":0,"Y":0,"ScaleX":0,"ScaleY":0,"Rot":0},)"
            R"("Style":{"Color":0,"Width":0,"Fill":0,"FontSize":0,"Opacity":0},)"
            R"("CreatedAt":"0001-01-01T00:00:00Z","Points":null,"Text":"","Ref":"","Widget":"","Params":null})");
}

TEST(ObjectJson, RoundTrips) {
  // Both the full object and the default one must compare equal after a write and a read. This
  // covers the null and omission cases shown above.
  for (const Object& o : {Full(), Object{}}) {
    auto back = ObjectFromJson(ObjectToJson(o));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, o);
  }
}

TEST(ObjectJson, ReaderAcceptsNullAndRefusesWrongTypes) {
  // Null counts as "use the default" for an array, a map, a nested object and a number. The
  // unknown key "Future" is skipped rather than refused.
  auto o = ObjectFromJson(R"({"ID":"x","Points":null,"Params":null,"Style":null,"Future":1,"Z":null})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->ID, "x");
  EXPECT_TRUE(o->Points.empty());
  // In order, each bad input has a string where a number goes, a fraction for an integer, a mixed
  // array, a non-string param, a colour at -1 and at 2^32, a time that can't be parsed, a point
  // past float range, an array for an object, a top-level array, cut-off text, and empty input.
  for (const char* bad : {R"({"ID":5})", R"({"Z":1.5})", R"({"Points":[1,"a"]})", R"({"Params":{"a":1}})",
                          R"({"Style":{"Color":-1}})", R"({"Style":{"Color":4294967296}})",
                          R"({"CreatedAt":"yesterday"})", R"({"Points":[1e39]})", R"({"Transform":[1]})", R"([1])", "{", ""}) {
    EXPECT_FALSE(ObjectFromJson(bad).ok()) << bad;
  }
}

TEST(AwarenessJson, ExactBytesAndOmissions) {
  Awareness a;
  a.Peer = "P";
  a.PageID = "p0";
  a.CursorX = 1.5f;
  a.CursorY = 0.1f;
  a.Zoom = 1;
  // Awareness uses short keys. vw, vh and ls are left out while zero or empty, but vx, vy, l and
  // st are always written. The float 0.1f comes out as 0.1, not as its widened double digits.
  EXPECT_EQ(AwarenessToJson(a), R"({"p":"P","pg":"p0","cx":1.5,"cy":0.1,"vx":0,"vy":0,"z":1,"l":false,"st":0})");
  a.ViewW = 800;
  a.ViewH = 600;
  a.Laser = true;
  a.LiveStroke = {1, 2, 0.5f};
  a.Step = 2;
  std::string text = AwarenessToJson(a);
  EXPECT_EQ(text, R"({"p":"P","pg":"p0","cx":1.5,"cy":0.1,"vx":0,"vy":0,"z":1,"vw":800,"vh":600,"l":true,)"
                  R"("ls":[1,2,0.5],"st":2})");
  auto back = AwarenessFromJson(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  // A cursor coordinate given as a string is refused, the same as for Object.
  EXPECT_FALSE(AwarenessFromJson(R"({"cx":"1"})").ok());
}

}  // namespace
}  // namespace kivora::board
