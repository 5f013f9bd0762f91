#include "support/valuetext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace orvella;
using namespace std::chrono_literals;

TEST(DecodeRune, AcceptsOnlyWellFormedUTF8) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"", 0xFFFD, 0, false},
      {"a", 'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},  // truncated
      {"\xE2\x82x", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    DecodedRune r = decodeRune(c.text);
    EXPECT_EQ(static_cast<uint32_t>(r.rune), static_cast<uint32_t>(c.rune)) << goQuote(c.text);
    EXPECT_EQ(r.size, c.size) << goQuote(c.text);
    EXPECT_EQ(r.valid, c.valid) << goQuote(c.text);
  }
}

TEST(IsPrintRune, FollowsUnicodeCategoriesAtRangeEdges) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},  {0x20, true},    {0x7E, true},     {0x7F, false},     {0xA0, false},     {0xA1, true},
      {0xAD, false},  {0x2028, false}, {0x3000, false},  {0x4E2D, true},    {0xE000, false},   {0xFEFF, false},
      {0xFFFD, true}, {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (auto [rune, printable] : cases)
    EXPECT_EQ(isPrintRune(rune), printable) << std::hex << static_cast<uint32_t>(rune);
}

TEST(GoQuote, EscapesLikePercentQ) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"ls -la /tmp", R"("ls -la /tmp")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Grüße €5 😀 中文 \xEF\xBF\xBD", "\"Grüße €5 😀 中文 \xEF\xBF\xBD\""},  // printable runes stay
      {"\xC2\x85", R"("\u0085")"},                                           // C1 control
      {"a\u00a0b", R"("a\u00a0b")"},                                         // no-break space
      {"\xE2\x80\x8B\xE2\x80\xA8", R"("\u200b\u2028")"},                     // format char, line separator
      {"\xEE\x80\x80", R"("\ue000")"},                                       // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                               // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},                               // noncharacter
      {"ok\xFF", R"("ok\xff")"},                                             // invalid byte
      {"\xE2\x82\x78", R"("\xe2\x82x")"},                                    // truncated sequence (then "x"), per byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                 // encoded surrogate
  };
  for (auto [in, want] : cases) EXPECT_EQ(goQuote(in), want);
}

TEST(GoBool, Words) {
  EXPECT_EQ(goBool(true), "true");
  EXPECT_EQ(goBool(false), "false");
}

TEST(GoDuration, PrintsLikeDurationString) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {500ms, "500ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {2h, "2h0m0s"},
      {-5s, "-5s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(goDuration(d), want) << d.count();
}

TEST(GoFloat, ShortestFormExponentFromSixOrBelowMinusFour) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {42.0, "42"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(goFloat(v), want);
}

TEST(GoJSONNumber, PlainBetweenOneMillionthAnd1e21) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {42.0, "42"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2e-10, "1.2e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(goJSONNumber(v), want);
}

TEST(GoMap, SortsKeysByBytes) {
  EXPECT_EQ(goMap({}), "map[]");
  EXPECT_EQ(goMap({{"b", "x"}, {"a", "1"}}), "map[a:1 b:x]");
  EXPECT_EQ(goMap({{"a", "1"}, {"B", "2"}, {"\xC3\xA4", "3"}, {"gatewayUrl", "wss://gw"}}),
            "map[B:2 a:1 gatewayUrl:wss://gw \xC3\xA4:3]");
  EXPECT_EQ(kNilText, "<nil>");
}

TEST(GoJSONValue, PrintsDecodedValues) {
  auto doc = parseJSON(R"({"wdBlackScreen":30,"b":[1,"x",true,null],"a":{"z":1.5,"y":1000000},"s":"",)"
                       R"("n":null,"neg":-0.25})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(goJSONValue(*doc), "map[a:map[y:1e+06 z:1.5] b:[1 x true <nil>] n:<nil> neg:-0.25 s: wdBlackScreen:30]");
  EXPECT_EQ(goJSONValue(ordered_json()), "<nil>");
  EXPECT_EQ(goJSONValue(json{{"k", false}}), "map[k:false]");
  EXPECT_EQ(goJSONValue(ordered_json::array()), "[]");
}
