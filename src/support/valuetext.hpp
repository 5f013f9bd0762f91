#pragma once
// Text forms of values as the agent's messages print them: "%q" quoting, "%v" of booleans,
// durations, floating-point numbers, maps and decoded JSON values, and the number form of JSON
// output. Each follows the conventions of the gateway side's tooling byte for byte, because
// log lines and error texts built from them are compared by operators and tests.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace orvella {

// "%v" of an absent value.
inline constexpr std::string_view kNilText = "<nil>";

// One code point decoded from UTF-8. An invalid or truncated sequence, a surrogate or a code
// point above U+10FFFF yields valid == false, rune U+FFFD and size 1, so a caller that goes on
// after size bytes replaces every bad byte on its own. size is 0 only for empty input.
struct DecodedRune {
  char32_t rune = 0xFFFD;
  std::size_t size = 0;
  bool valid = false;
};
DecodedRune decodeRune(std::string_view text);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space; every other
// space, control, format, private-use and unassigned code point is not.
bool isPrintRune(char32_t rune);

// Double-quoted, backslash-escaped text: \a \b \f \n \r \t \v \\ \" escapes, printable runes
// as they are, other runes below U+10000 as \u0000 forms, above as \U00000000, other ASCII
// control bytes as \x00, and each byte of invalid UTF-8 as \x00.
std::string goQuote(std::string_view text);

std::string goBool(bool value);

// "1h2m3.5s", "1m0s", "500ms", "1.5µs", "0s", "-5s": hours are the largest unit, trailing zeros
// of the fraction are dropped, and durations under one second use ms, µs or ns.
std::string goDuration(std::chrono::nanoseconds d);

// "%v" of a double: the shortest text that reads back as the same value, in exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6, otherwise plain
// ("42", "123456", "0.25"). NaN and the infinities print as "NaN", "+Inf" and "-Inf".
std::string goFloat(double value);

// A double as a JSON number: the shortest text that reads back as the same value, plain unless
// its magnitude is below 1e-6 or at least 1e21, where it becomes "1e-7" / "1e+21" (exponent
// without leading zeros). Integral values carry no fraction ("42"). JSON has no form for NaN
// or infinities; they are written as "null".
std::string goJSONNumber(double value);

// "map[a:1 b:x]": the pairs ordered by key in ascending byte order (stable for equal keys),
// each as key:value, separated by blanks.
std::string goMap(std::vector<std::pair<std::string, std::string>> entries);

// "%v" of a decoded JSON value, as a generic JSON decoder's values print: objects as goMap of
// their members, arrays as "[a b]", strings unquoted, every number as goFloat, booleans as
// true/false, null as "<nil>".
std::string goJSONValue(const ordered_json& value);
std::string goJSONValue(const json& value);

}  // namespace orvella
