#include "support/timetext.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace orvella {
namespace {

using namespace std::chrono;

static_assert(std::is_same_v<system_clock::duration, nanoseconds>,
              "timestamps carry nanoseconds; the clock must keep them");

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

void appendPadded(std::string& out, long long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
}

// Quoting of parse errors: printable ASCII as is (with \" and \\), every other byte as \x00.
std::string quoteForError(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A number of one or two digits (exactly two when fixed); nullopt when there is none.
std::optional<int> takeNumber(std::string_view& s, bool fixed) {
  if (!isDigitAt(s, 0)) return std::nullopt;
  if (!isDigitAt(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

}  // namespace

std::string formatRFC3339Nano(SysTime t, int utcOffsetSeconds) {
  // Whole seconds and the fraction apart, so that no step leaves the clock's range.
  const int64_t count = t.time_since_epoch().count();
  int64_t wholeSeconds = count / 1'000'000'000;
  int64_t subsecond = count % 1'000'000'000;
  if (subsecond < 0) {
    subsecond += 1'000'000'000;
    --wholeSeconds;
  }
  const seconds local = seconds(wholeSeconds) + seconds(utcOffsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<nanoseconds> clock{nanoseconds(local - day) + nanoseconds(subsecond)};

  std::string out;
  out.reserve(40);
  appendPadded(out, static_cast<int>(date.year()), 4);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  if (auto frac = clock.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  int zoneMinutes = utcOffsetSeconds / 60;
  out += zoneMinutes < 0 ? '-' : '+';
  if (zoneMinutes < 0) zoneMinutes = -zoneMinutes;
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", zoneMinutes / 60, zoneMinutes % 60);
  return out;
}

std::string formatRFC3339Nano(SysTime t) {
  const long long secs = floor<seconds>(t.time_since_epoch()).count();
  long offset = 0;
  // On systems with a 32-bit time_t, instants it cannot hold are shown in UTC.
  if (secs >= static_cast<long long>(std::numeric_limits<std::time_t>::min()) &&
      secs <= static_cast<long long>(std::numeric_limits<std::time_t>::max())) {
    const auto asTimeT = static_cast<std::time_t>(secs);
    std::tm local{};
    if (localtime_r(&asTimeT, &local) != nullptr) offset = local.tm_gmtoff;
  }
  return formatRFC3339Nano(t, static_cast<int>(offset));
}

Result<SysTime> parseRFC3339(std::string_view text) {
  std::string_view rest = text;
  auto cannotParse = [&](std::string_view at, std::string_view element) {
    return fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoteForError(text), quoteForError(kLayout),
                            quoteForError(at), quoteForError(element)));
  };
  auto outOfRange = [&](std::string_view what) {
    return fail(fmt::format("parsing time {}: {} out of range", quoteForError(text), what));
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  // Year: exactly four digits.
  std::string_view at = rest;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isDigitAt(rest, i)) return cannotParse(at, "2006");
    year = year * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(4);
  if (!literal('-')) return cannotParse(rest, "-");

  at = rest;
  auto month = takeNumber(rest, true);
  if (!month) return cannotParse(at, "01");
  if (*month < 1 || *month > 12) return outOfRange("month");
  if (!literal('-')) return cannotParse(rest, "-");

  at = rest;
  auto day = takeNumber(rest, true);
  if (!day) return cannotParse(at, "02");
  if (!literal('T')) return cannotParse(rest, "T");

  at = rest;
  auto hour = takeNumber(rest, false);
  if (!hour) return cannotParse(at, "15");
  if (*hour > 23) return outOfRange("hour");
  if (!literal(':')) return cannotParse(rest, ":");

  at = rest;
  auto minute = takeNumber(rest, true);
  if (!minute) return cannotParse(at, "04");
  if (*minute > 59) return outOfRange("minute");
  if (!literal(':')) return cannotParse(rest, ":");

  at = rest;
  auto second = takeNumber(rest, true);
  if (!second) return cannotParse(at, "05");
  if (*second > 59) return outOfRange("second");

  long long nanos = 0;
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && isDigitAt(rest, 1)) {
    std::size_t n = 1;
    int digits = 0;
    for (; isDigitAt(rest, n); ++n) {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    rest.remove_prefix(n);
  }

  int offsetSeconds = 0;
  at = rest;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    if (rest.size() < 6 || rest[3] != ':' || (rest[0] != '+' && rest[0] != '-')) return cannotParse(at, "Z07:00");
    std::string_view hh = rest.substr(1, 2), mm = rest.substr(4, 2);
    auto zoneHours = takeNumber(hh, true);
    auto zoneMinutes = takeNumber(mm, true);
    if (!zoneHours || !zoneMinutes) return cannotParse(at, "Z07:00");
    // Any two-digit hour and minute are taken, as the peers' own parsers take them.
    offsetSeconds = (*zoneHours * 60 + *zoneMinutes) * 60;
    if (rest[0] == '-') offsetSeconds = -offsetSeconds;
    rest.remove_prefix(6);
  }
  if (!rest.empty())
    return fail(fmt::format("parsing time {}: extra text: {}", quoteForError(text), quoteForError(rest)));

  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return outOfRange("day");

  // The clock holds about 1677 to 2262. Instants beyond, such as the zero time "0001-01-01T00:00:00Z"
  // that peers send for "unset", are read as the nearest instant the clock holds.
  const seconds whole =
      sys_days{date}.time_since_epoch() + hours{*hour} + minutes{*minute} + seconds{*second} - seconds{offsetSeconds};
  constexpr auto lowest = ceil<seconds>(SysTime::min().time_since_epoch());
  constexpr auto highest = floor<seconds>(SysTime::max().time_since_epoch()) - seconds{1};
  if (whole < lowest) return SysTime::min();
  if (whole > highest) return SysTime::max();
  return SysTime{nanoseconds{whole} + nanoseconds{nanos}};
}

}  // namespace orvella
