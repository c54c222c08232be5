/*
 * Checks RFC 3339 formatting and parsing of nanosecond time points. Trailing zeros of the fraction
 * are dropped, and times before 1970 and leap days format correctly. Each formatted text parses
 * back to the same count, and kZeroTime maps to year 1.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

TEST(TimeFmt, FractionTrimmed) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // -1000000 ns is one millisecond before the epoch, so the seconds borrow and the fraction reads
  // .999.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'123'000'000, "2023-11-14T22:13:20.123Z"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    TimePoint t{std::chrono::nanoseconds(c.ns)};
    EXPECT_EQ(FormatRFC3339Nano(t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->time_since_epoch().count(), c.ns);
  }
}

TEST(TimeFmt, ZeroTimeRoundTrips) {
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, kZeroTime);
}

TEST(TimeFmt, ParseOffsetsAndRejects) {
  // The +03:00 offset is subtracted, which gives 22:13:20.5 UTC.
  auto t = ParseRFC3339("2023-11-15T01:13:20.5+03:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2023-11-14T22:13:20.5Z");
  // Refused: a missing time or zone, month 13, an empty fraction, trailing text, a space in place
  // of T, one second after the zero time, and a time in year 9999.
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zx", "2023-11-14 22:13:20Z", "0001-01-01T00:00:01Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kivora
