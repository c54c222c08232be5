/*
 * Tests the mailbox envelope codec and the mailbox ID check. They pin the exact JSON of an
 * envelope, that Parse gives back the same fields, which wrong inputs Parse rejects with
 * kErrEnvelope, and which ID strings IsID accepts.
 */
#include "net/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include "base/id.h"

namespace kivora::mailbox {
namespace {

TEST(Mailbox, ExactJsonAndRoundTrip) {
  // The sealed bytes 0xfb 0xff fall on the '+' and '/' characters of standard base64, so the
  // expected "+/8A" pins that alphabet.
  Envelope e{"abcdefghijklmnopqrstuvwxyz", "KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV", Bytes{0xfb, 0xff, 0x00},
             1700000000};
  std::string json = e.Json();
  EXPECT_EQ(json,
            R"({"id":"abcdefghijklmnopqrstuvwxyz","to":"KZDV-VJ2U-MNDU-YAUF-35O3-6K6K-W462-MUJV","sealed":"+/8A","exp":1700000000})");
  auto back = Parse(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, e.ID);
  EXPECT_EQ(back->To, e.To);
  EXPECT_EQ(back->Sealed, e.Sealed);
  EXPECT_EQ(back->ExpiresAt, e.ExpiresAt);
  // A default envelope writes empty Sealed as null rather than "".
  EXPECT_EQ(Envelope{}.Json(), R"({"id":"","to":"","sealed":null,"exp":0})");
}

TEST(Mailbox, ParseRejectsWrongTypes) {
  // Each input fails for one reason: not an object, a number for a string, invalid base64, an
  // array, a fractional, quoted or too-large integer.
  for (const char* bad : {"", "[]", R"({"id":1})", R"({"sealed":"+/8"})", R"({"sealed":[1]})", R"({"exp":1.5})",
                          R"({"exp":"1"})", R"({"to":null,"exp":99999999999999999999})"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(kErrEnvelope));
  }
  // Unknown keys are ignored, a null sealed parses as empty, and a missing exp becomes 0.
  auto partial = Parse(R"({"to":"X","sealed":null,"other":true})");
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->Sealed.empty());
  EXPECT_EQ(partial->ExpiresAt, 0);
}

TEST(Mailbox, IDForm) {
  EXPECT_TRUE(IsID(id::New()));
  // The accepted ID is 26 lowercase characters, so these fail as 25 long, 27 long, uppercase, or
  // holding a '1'.
  for (const char* bad : {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxyz2", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                          "abcdefghijklmnopqrstuvwxy1", ""}) {
    EXPECT_FALSE(IsID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivora::mailbox
