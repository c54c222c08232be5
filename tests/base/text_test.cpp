#include "base/text.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

TEST(SanitizeName, Rules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Ayşe   Öğretmen  ", "Ayşe Öğretmen"},
      {"a\tb\nc\x7f" "d", "a b c d"},
      {"\xc2\x85x", "x"},                               // U+0085 is a control character: blank, then trimmed
      {"Al\xe2\x80\x8bi\xe2\x80\x8f\xef\xbb\xbf", "Ali"},  // zero-width space, RLM, BOM dropped
      {"\xe2\x80\x8b\xe2\x81\xa0", ""},                 // only invisible characters
      {"a\xc2\xa0\xe3\x80\x80" "b", "a b"},             // no-break and ideographic spaces collapse
      {std::string(45, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " yz", std::string(39, 'x')},  // cut at 40, then trimmed again
      {"ğ" + std::string(44, 'a'), "ğ" + std::string(39, 'a')},  // counted in characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(Utf8, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(DecodeUtf8("a\xff" "b"), std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(DecodeUtf8("\xed\xa0\x80"), std::u32string(U"\uFFFD\uFFFD\uFFFD"));  // surrogate
  EXPECT_EQ(EncodeUtf8(U"ş😀"), "ş😀");
}

TEST(Utf8, CutCharsCountsCodePoints) {
  EXPECT_EQ(CutChars("ağaç😀x", 5), "ağaç😀");
  EXPECT_EQ(CutChars("ağaç", 3), "ağa");
  EXPECT_EQ(CutChars("ağaç", 4), "ağaç");
  EXPECT_EQ(CutChars("", 0), "");
}

}  // namespace
}  // namespace kivora
