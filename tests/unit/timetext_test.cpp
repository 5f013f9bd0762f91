#include "support/timetext.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace orvella;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

SysTime at(sys_days day, nanoseconds timeOfDay) { return SysTime{day.time_since_epoch() + timeOfDay}; }

// Switches the process's zone for one test; the zone is a process-wide setting, so these tests
// run on the main thread only.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

const SysTime kWinter = at(2026y / 12 / 15, 13h + 3min + 7s);
const SysTime kSummer = at(2026y / 7 / 1, 10h);

}  // namespace

TEST(FormatRFC3339Nano, LocalZoneWithItsOffset) {
  struct Case {
    const char* zone;
    SysTime t;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC", kWinter, "2026-12-15T13:03:07Z"},
      {"Europe/Berlin", kWinter, "2026-12-15T14:03:07+01:00"},
      {"Europe/Berlin", kSummer, "2026-07-01T12:00:00+02:00"},
      {"Asia/Kolkata", kWinter, "2026-12-15T18:33:07+05:30"},
      {"Asia/Kathmandu", kWinter, "2026-12-15T18:48:07+05:45"},
      {"America/St_Johns", kWinter, "2026-12-15T09:33:07-03:30"},
      {"America/St_Johns", kSummer, "2026-07-01T07:30:00-02:30"},
      {"America/New_York", at(2027y / 1 / 1, 2h), "2026-12-31T21:00:00-05:00"},  // back across a year
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.zone);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.want) << c.zone;
  }
}

TEST(FormatRFC3339Nano, FractionKeepsSignificantDigitsOnly) {
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {0ns, "2026-12-15T13:03:07Z"},           {1ms, "2026-12-15T13:03:07.001Z"},
      {120ms, "2026-12-15T13:03:07.12Z"},      {1ns, "2026-12-15T13:03:07.000000001Z"},
      {100ns, "2026-12-15T13:03:07.0000001Z"}, {999'999'999ns, "2026-12-15T13:03:07.999999999Z"},
  };
  for (auto [frac, want] : cases) EXPECT_EQ(formatRFC3339Nano(kWinter + frac, 0), want);
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRFC3339Nano(SysTime{-500ms}, 0), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatRFC3339Nano(kWinter, 5 * 3600 + 45 * 60), "2026-12-15T18:48:07+05:45");
  EXPECT_EQ(formatRFC3339Nano(kWinter, -(3 * 3600 + 30 * 60)), "2026-12-15T09:33:07-03:30");
  EXPECT_EQ(formatRFC3339Nano(SysTime::min(), 0), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(formatRFC3339Nano(SysTime::max(), 3600), "2262-04-12T00:47:16.854775807+01:00");
}

TEST(ParseRFC3339, ReadsEveryAcceptedForm) {
  const std::pair<std::string_view, SysTime> cases[] = {
      {"2026-12-15T13:03:07Z", kWinter},
      {"2026-12-15T14:03:07+01:00", kWinter},
      {"2026-12-15T09:33:07-03:30", kWinter},
      {"2026-12-15T13:03:07.5Z", kWinter + 500ms},
      {"2026-12-15T13:03:07,25Z", kWinter + 250ms},
      {"2026-12-15T13:03:07.000000001Z", kWinter + 1ns},
      {"2026-12-15T13:03:07.1234567899999Z", kWinter + 123456789ns},  // digits past nine dropped
      {"2026-12-15T3:03:07-10:00", kWinter},                          // one-digit hour
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0ns)},
      {"1970-01-01T00:00:00Z", SysTime{}},
      // Beyond what the clock holds (about 1677 to 2262): the nearest instant it holds.
      {"0001-01-01T00:00:00Z", SysTime::min()},
      {"9999-12-31T23:59:59.999999999-23:59", SysTime::max()},
  };
  for (auto [text, want] : cases) {
    auto got = parseRFC3339(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseRFC3339, RejectsWithTheFailingPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"26-12-15T13:03:07Z",
       R"(parsing time "26-12-15T13:03:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-12-15T13:03:07Z" as "2006")"},
      {"2026-12-15 13:03:07Z",
       R"(parsing time "2026-12-15 13:03:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 13:03:07Z" as "T")"},
      {"2026-12-15t13:03:07Z",
       R"(parsing time "2026-12-15t13:03:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t13:03:07Z" as "T")"},
      {"2026-12-15T13:03:07z",
       R"(parsing time "2026-12-15T13:03:07z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-15T13:03:07",
       R"(parsing time "2026-12-15T13:03:07" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T13:03:07+0100",
       R"(parsing time "2026-12-15T13:03:07+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-12-15T13:03:07.Z",
       R"(parsing time "2026-12-15T13:03:07.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-1-15T13:03:07Z",
       R"(parsing time "2026-1-15T13:03:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-15T13:03:07Z" as "01")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-12-00T00:00:00Z", R"(parsing time "2026-12-00T00:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T13:60:00Z", R"(parsing time "2026-12-15T13:60:00Z": minute out of range)"},
      {"2026-12-15T13:03:60Z", R"(parsing time "2026-12-15T13:03:60Z": second out of range)"},
      {"2026-12-15T13:03:07Z junk", R"(parsing time "2026-12-15T13:03:07Z junk": extra text: " junk")"},
      {"2026-12-15T13:03:07Z\xC3\xA4", R"(parsing time "2026-12-15T13:03:07Z\xc3\xa4": extra text: "\xc3\xa4")"},
  };
  for (auto [text, want] : cases) {
    auto got = parseRFC3339(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(RFC3339, FormattedTextReadsBackToTheSameInstant) {
  const char* zones[] = {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns"};
  const SysTime times[] = {kWinter, kSummer + 1ns, kWinter + 123456789ns, SysTime{-1ns}, system_clock::now()};
  for (const char* zone : zones) {
    ScopedTZ tz(zone);
    for (SysTime t : times) {
      std::string text = formatRFC3339Nano(t);
      auto back = parseRFC3339(text);
      ASSERT_TRUE(back) << text << ": " << back.error().text();
      EXPECT_EQ(*back, t) << zone << " " << text;
    }
  }
}
