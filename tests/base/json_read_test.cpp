/*
 * Tests two JSON readers. JsonRawMembers maps each decoded key of a top-level object to the
 * member's exact source text. ParseJson and the typed Read helpers take fields from a parsed tree.
 * A Read helper returns true and leaves its target untouched when the key is missing or null, and
 * returns false on a wrong type or an out-of-range value.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

TEST(JsonRead, RawMembersKeepTheSendersText) {
  // Braces, brackets and an escaped quote inside the nested string must not end the value early.
  // The raw text keeps the inner spacing but loses the spaces around it.
  auto m = JsonRawMembers(R"( { "a" : { "x" : [1, "}]\"" ] } , "b":"s\u00e9" ,"c":1.50e2,"d":null, "a2":[] } )");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("a"), R"({ "x" : [1, "}]\"" ] })");
  EXPECT_EQ(m->at("b"), R"("s\u00e9")");
  EXPECT_EQ(m->at("c"), "1.50e2");
  EXPECT_EQ(m->at("d"), "null");
  EXPECT_EQ(m->at("a2"), "[]");
  EXPECT_EQ(m->size(), 5u);
}

TEST(JsonRead, RawMembersEscapedKeysAndRepeats) {
  auto m = JsonRawMembers(R"({"b\u006fdy":1,"body":2})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("body"), "2");
  auto empty = JsonRawMembers(" {} ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(JsonRead, RawMembersRejectNonObjects) {
  // Refused cases: empty input, a top level that is not an object, an unclosed object, a trailing
  // comma, trailing text, a missing colon and two objects in a row.
  for (const char* bad : {"", "[]", "1", "\"x\"", "{", "{\"a\":1,}", "{\"a\":1} x", "{\"a\" 1}", "{} {}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JsonRawMembers(bad).ok());
  }
}

TEST(JsonRead, TypedReadsFollowDecodingRules) {
  auto j = ParseJson(R"({"s":"x","i":-5,"u":18446744073709551615,"f":1.5,"n":null,"b":"AAE=","arr":[0,255],"t":true})");
  ASSERT_TRUE(j.has_value());
  std::string s = "keep";
  EXPECT_TRUE(ReadString(*j, "s", s));
  EXPECT_EQ(s, "x");
  s = "keep";
  EXPECT_TRUE(ReadString(*j, "missing", s));
  EXPECT_TRUE(ReadString(*j, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(ReadString(*j, "i", s));

  int64_t i = 7;
  EXPECT_TRUE(ReadInt(*j, "i", i));
  EXPECT_EQ(i, -5);
  // The largest uint64 does not fit in int64, so the read fails. A float is refused rather than
  // truncated.
  EXPECT_FALSE(ReadInt(*j, "u", i));  // beyond int64
  EXPECT_FALSE(ReadInt(*j, "f", i));
  EXPECT_FALSE(ReadInt(*j, "s", i));

  bool b = false;
  EXPECT_TRUE(ReadBool(*j, "t", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadBool(*j, "i", b));

  Bytes bytes;
  EXPECT_TRUE(ReadBase64(*j, "b", bytes));
  EXPECT_EQ(bytes, (Bytes{0, 1}));
  EXPECT_FALSE(ReadBase64(*j, "s", bytes));  // not base64

  // ReadByteArray needs the array length to equal the target size exactly, and every element must
  // lie in 0..255.
  uint8_t two[2];
  EXPECT_TRUE(ReadByteArray(*j, "arr", two));
  EXPECT_EQ(two[1], 255);
  uint8_t three[3];
  EXPECT_FALSE(ReadByteArray(*j, "arr", three));
  auto neg = ParseJson(R"({"a":[-1,2]})");
  EXPECT_FALSE(ReadByteArray(*neg, "a", two));
  auto big = ParseJson(R"({"a":[256,2]})");
  EXPECT_FALSE(ReadByteArray(*big, "a", two));

  EXPECT_FALSE(ParseJson("{").has_value());
}

}  // namespace
}  // namespace kivora
