#pragma once
// Points in time as text: RFC 3339 with the UTC offset and up to nine fraction digits, the form
// of every timestamp in messages, results and files.
//
// Thread-safe: the local zone comes from localtime_r and the offset it reports. The zone is
// read from TZ (or /etc/localtime) once per process; whoever changes TZ later must call tzset().
#include <chrono>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvella {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T14:03:07.123456789+01:00" in the process's local zone: fraction without trailing
// zeros and none at all when zero, "Z" instead of an offset of zero.
std::string formatRFC3339Nano(SysTime t);
// The same with a fixed offset east of UTC in seconds (an offset's seconds are not shown).
std::string formatRFC3339Nano(SysTime t, int utcOffsetSeconds);

// Reads "2006-01-02T15:04:05Z", "...05.5+01:00", "...05,123456789-03:30": a four-digit year,
// a one- or two-digit hour, a fraction of any length after "." or "," (digits past the ninth are
// dropped) and "Z" or an offset ±hh:mm. Day and time fields are range-checked; anything else,
// including text after the offset or a lower-case "t"/"z", is an error naming the part that
// did not fit, for example
//   parsing time "2026-13-01T00:00:00Z": month out of range
// The result keeps every nanosecond.
Result<SysTime> parseRFC3339(std::string_view text);

}  // namespace orvella
