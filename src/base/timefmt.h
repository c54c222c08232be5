// RFC 3339 times as this system writes them: UTC with "Z", and the fraction of a
// second with trailing zeros removed (no fraction at all on a whole second).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivora {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time: "no time set". It is written as "0001-01-01T00:00:00Z", the
// zero time other implementations write, and read back from that text.
inline constexpr TimePoint kZeroTime = TimePoint::min();

std::string FormatRFC3339Nano(TimePoint t);
// Millisecond precision, always three digits: for log lines.
std::string FormatRFC3339Millis(TimePoint t);
// Accepts "Z" or a numeric offset and any fraction up to nanoseconds.
Result<TimePoint> ParseRFC3339(std::string_view text);

int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);

}  // namespace kivora
