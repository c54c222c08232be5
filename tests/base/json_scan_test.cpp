#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kivora {
namespace {

// Every verdict is checked twice: against the expectation written here and
// against nlohmann's own parser, whose verdicts the scanner must keep.
TEST(JsonScan, VerdictsAreTheTreeParsers) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string huge = "1" + std::string(400, '0');
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {R"( {"a" : [1, -0, 2.5e-3, 1E+2, true, false, null], "b": {"c": ""}} )", true},
      {R"("\u00e9\ud83d\ude00\u0000\/\b\f\n\r\t\"\\")", true},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"", true},  // two to four bytes, DEL
      {"1e-400", true},                   // underflows to zero: accepted
      {"-9223372036854775809", true},     // beyond 64 bits: read as a double
      {"18446744073709551616", true},
      {"123456789012345678901234567890", true},
      {deep, true},
      {"", false},
      {" ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {"{1:2}", false},
      {R"({"a":1}x)", false},
      {"{} {}", false},
      {"/*c*/{}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {R"("abc)", false},
      {"\"\x01\"", false},                 // a raw control character
      {R"("\q")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\ud800")", false},              // high surrogate alone
      {R"("\udc00")", false},              // low surrogate alone
      {R"("\ud800\u0041")", false},        // high surrogate with the wrong partner
      {"\"\xC0\x80\"", false},             // overlong
      {"\"\xE0\x80\xAF\"", false},         // overlong
      {"\"\xED\xA0\x80\"", false},         // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},     // beyond U+10FFFF
      {"\"\x80\"", false},                 // a stray continuation byte
      {"\"\xE2\x82\"", false},             // cut short
      {"\"\xFF\"", false},
      {"1e400", false},                    // overflows a double
      {"-1.5e309", false},
      {huge, false},
      {"[" + huge + "]", false},
      {std::string(100000, '[') + std::string(99999, ']'), false},
      {"\xEF\xBB\xBF{}", false},           // a byte-order mark, which nlohmann skips
      {std::string("{}\0hidden", 9), false},  // nlohmann stops reading at the NUL
      {std::string("\"a\0\"", 4), false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(JsonValid(text), valid);
    // The two texts nlohmann lets through on purpose of its own.
    bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    bool after_nul = text.rfind("{}", 0) == 0 && text.find('\0') == 2;
    EXPECT_EQ(nlohmann::json::accept(text), valid || bom || after_nul);
    if (!bom && !after_nul) {
      EXPECT_EQ(JsonValid(text), nlohmann::json::accept(text));
    }
  }
}

TEST(JsonScan, ObjectMembersComeInOrderWithRawValues) {
  std::vector<std::pair<std::string, std::string>> got;
  auto collect = [&](std::string_view k, std::string_view raw) { got.emplace_back(k, raw); };
  std::string text = R"( { "a" : 1 , "b\u0063\n" :{"x": [1, 2]}, "a": "s\"t", "": null } )";
  ASSERT_TRUE(ScanJsonObject(text, collect));
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"bc\n", R"({"x": [1, 2]})"}, {"a", R"("s\"t")"}, {"", "null"}};
  EXPECT_EQ(got, want);

  got.clear();
  EXPECT_TRUE(ScanJsonObject(" {} ", collect));
  EXPECT_TRUE(got.empty());
  const std::string_view bads[] = {"[]", "\"s\"", "1", R"({"a":1} x)", R"({"a":1,})", R"({"a":01})", "\xEF\xBB\xBF{}", "",
                                  std::string_view("{\"a\":1}\0x", 9)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(ScanJsonObject(bad, collect)) << bad;
  }
}

TEST(JsonScan, RawReadsFollowTheTreeReaders) {
  struct IntCase {
    const char* raw;
    bool ok;
    int64_t want;
  };
  const IntCase ints[] = {
      {"5", true, 5},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 7},
      {"-9223372036854775809", false, 7},
      {"1.0", false, 7},
      {"1e2", false, 7},
      {"\"5\"", false, 7},
      {"true", false, 7},
      {"null", true, 7},  // unchanged
      {"", true, 7},      // absent: unchanged
  };
  for (const auto& c : ints) {
    int64_t v = 7;
    EXPECT_EQ(ReadRawInt(c.raw, v), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.raw;
    }
  }

  for (const char* raw : {R"("plain")", R"("a\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t\u0000z")", R"("")"}) {
    std::string s = "old";
    ASSERT_TRUE(ReadRawString(raw, s)) << raw;
    EXPECT_EQ(s, nlohmann::json::parse(raw).get<std::string>()) << raw;
  }
  std::string s = "old";
  EXPECT_TRUE(ReadRawString("null", s));
  EXPECT_EQ(s, "old");
  EXPECT_FALSE(ReadRawString("5", s));
  EXPECT_FALSE(ReadRawString(R"(["a"])", s));

  Bytes b = {9};
  ASSERT_TRUE(ReadRawBase64(R"("AAEC")", b));
  EXPECT_EQ(b, (Bytes{0, 1, 2}));
  ASSERT_TRUE(ReadRawBase64(R"("A\u0041EC")", b));  // escapes are decoded before base64
  EXPECT_EQ(b, (Bytes{0, 1, 2}));
  EXPECT_TRUE(ReadRawBase64("null", b));
  EXPECT_EQ(b, (Bytes{0, 1, 2}));
  EXPECT_FALSE(ReadRawBase64(R"("AAE")", b));  // padding required
  EXPECT_FALSE(ReadRawBase64(R"("***=")", b));
  EXPECT_FALSE(ReadRawBase64("12", b));
}

}  // namespace
}  // namespace kivora
