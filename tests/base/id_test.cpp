/*
 * Checks that id::New yields distinct 26-character lower-case base32 strings (130 bits, enough for
 * 16 bytes unpadded), and that short IDs are six decimal digits.
 */
#include "base/id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kivora {
namespace {

TEST(Id, NewIsLowerBase32OfSixteenBytes) {
  std::set<std::string> seen;
  const std::regex re("^[a-z2-7]{26}$");
  for (int i = 0; i < 200; ++i) {
    std::string s = id::New();
    EXPECT_TRUE(std::regex_match(s, re)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Id, ShortIsSixDigits) {
  // ShortFrom keeps the last six decimal digits, zero-padded: 1000042 gives 000042 and 4294967295
  // gives 967295.
  EXPECT_EQ(id::ShortFrom(42), "000042");
  EXPECT_EQ(id::ShortFrom(1000042), "000042");
  EXPECT_EQ(id::ShortFrom(4294967295u), "967295");
  EXPECT_EQ(id::ShortFrom(999999), "999999");
  EXPECT_TRUE(std::regex_match(id::Short(), std::regex("^[0-9]{6}$")));
}

}  // namespace
}  // namespace kivora
