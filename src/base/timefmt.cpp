/*
 * Converts between nanosecond TimePoints and RFC 3339 UTC text through a count of days since
 * 1970-01-01. DaysFromCivil and CivilFromDays map that count to and from a calendar date.
 * FormatBase yields the text to the second plus a nanosecond remainder, and each formatter appends
 * its own fraction to it. The zero time is matched as literal text rather than computed.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace kivora {
namespace {

// Howard Hinnant's civil-date algorithms: exact for the whole proleptic calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last. Example, 1970-01-01: y=1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string FormatBase(TimePoint t, int64_t& nanos) {
  int64_t ns = t.time_since_epoch().count();
  // Floor division. For -1 ns, secs 0 and nanos -1 become -1 and 999999999, then days -1 and rem
  // 86399, which prints 1969-12-31T23:59:59.
  int64_t secs = ns / 1000000000;
  nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

namespace {
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  int64_t nanos;
  std::string out = FormatBase(t, nanos);
  if (nanos != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Millis(TimePoint t) {
  int64_t nanos;
  std::string out = FormatBase(t, nanos);
  char frac[24];
  // Truncates rather than rounds: 999999999 ns gives .999.
  std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
  return out + frac + "Z";
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  static const Error kBad = Error::New("time: RFC 3339 zamanı değil");
  if (s == kZeroTimeText) return kZeroTime;
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return kBad;
  }
  // Only ranges are checked, not the month's length; a second of 60 is accepted and carries into
  // the next minute in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return kBad;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are consumed but ignored, so the fraction is truncated. ".5" reads as
    // 5, and the loop after scales it to 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return kBad;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return kBad;
    }
    // The offset is subtracted from the local time: 12:00:00+03:00 gives 09:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return kBad;
  }
  if (pos != s.size()) return kBad;
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - offset;
  // Nanoseconds since 1970 in 64 bits reach only the years 1678 to 2261.
  if (secs > 9223372035 || secs < -9223372035) return kBad;
  // The bound also keeps every result above TimePoint::min(), so a parsed time other than the zero
  // text never equals kZeroTime.
  return TimePoint(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

int64_t UnixMillis(TimePoint t) {
  // duration_cast truncates toward zero, so 1.5 ms before 1970 gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

}  // namespace kivora
