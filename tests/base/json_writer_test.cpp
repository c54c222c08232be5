/*
 * Checks JSON output. The chained JsonWriter emits keys in call order as compact text.
 * AppendJsonString escapes HTML-sensitive characters, control characters and line separators, and
 * replaces invalid UTF-8. Float formatting picks the shortest text, and IndentJson reflows compact
 * text.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace kivora {
namespace {

TEST(JsonWriter, DeclaredOrderAndTypes) {
  JsonWriter w;
  w.BeginObject()
      .Key("z").Int(-3)
      .Key("a").String("x")
      .Key("b").Base64(ToBytes("hi"))
      .Key("n").Base64OrNull(std::nullopt)
      .Key("arr").ByteArray(Bytes{1, 2, 255})
      .Key("d").Duration(std::chrono::seconds(2))
      .Key("t").Time(TimePoint(std::chrono::nanoseconds(1500000000)))
      .Key("raw").Raw(" { \"k\" : [1, 2] } ")
      .Key("empty").BeginArray().EndArray()
      .EndObject();
  // A duration is written as integer nanoseconds, so 2 s becomes 2000000000. A time is written as
  // RFC 3339 UTC with trailing zeros cut, and Raw text is compacted before it is inserted.
  EXPECT_EQ(w.str(),
            R"({"z":-3,"a":"x","b":"aGk=","n":null,"arr":[1,2,255],"d":2000000000,)"
            R"("t":"1970-01-01T00:00:01.5Z","raw":{"k":[1,2]},"empty":[]})");
}

// The writer does not sort keys. The order comes from std::map, where upper-case "B" sorts before
// the lower-case keys.
TEST(JsonWriter, SortedMapKeysComeFromTheCaller) {
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 0}};
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"B":0,"a":1,"b":2})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  // Each invalid byte, the lone 0xff and the cut-off 0xc3, becomes one U+FFFD. U+2028 and U+2029
  // are escaped, while other non-ASCII text passes through unchanged.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"şçğİ€😀", "\"şçğİ€😀\""},
      {"\xff" "a" "\xc3", R"("\ufffda\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(CompactJson(R"({"a" : "<b>", "c": [ 1 ]})"), R"({"a":"\u003cb\u003e","c":[1]})");
}

TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double v;
    const char* out64;
  };
  // Plain decimals are used from 1e-6 up to 1e20. Past either bound an exponent appears, as in
  // 1e21 and 1e-7.
  const Case cases[] = {
      {0, "0"},          {1, "1"},         {-2.5, "-2.5"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},     {1e21, "1e+21"},      {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {123456.789, "123456.789"},             {1.5e-10, "1.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonFloat64(c.v), c.out64) << c.v;
  // 32-bit values print their own shortest form, not the widened double's.
  EXPECT_EQ(FormatJsonFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatJsonFloat32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(FormatJsonFloat32(16777216.0f), "16777216");
  // NaN has no JSON form, so it is written as null.
  EXPECT_EQ(FormatJsonFloat64(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWriter, IndentLikeTwoSpaceMarshal) {
  // Empty containers stay on one line, and commas, colons and braces inside strings are left
  // alone.
  EXPECT_EQ(IndentJson(R"({"a":1,"b":[1,2],"c":{},"d":"x,y:{"})", "  "),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": \"x,y:{\"\n}");
}

}  // namespace
}  // namespace kivora
