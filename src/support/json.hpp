#pragma once
// JSON rules shared by every record the agent reads or writes:
//  - records are encoded as ordered_json, so their fields keep declaration order;
//  - string-keyed maps are encoded as json (std::map), so keys come out in ascending byte order;
//  - "<", ">" and "&" (and U+2028, U+2029) inside strings are written as \u003c, \u003e, \u0026;
//  - numbers are written in their shortest exact form without a forced fraction ("42", "2.5",
//    "1e-7", "1e+21"; see goJSONNumber); NaN and infinities, which JSON cannot hold, as null;
//  - invalid UTF-8 is replaced by U+FFFD instead of failing, when writing and when reading;
//  - on decoding, keys match without regard to ASCII letter case and unknown keys are ignored.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"

namespace orvella {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact encoding with the escaping rules above.
std::string encodeJSON(const ordered_json& value);
std::string encodeJSON(const json& value);
// Two-space indented encoding (one key per line, ": " after keys), no final line feed.
std::string encodeJSONIndent(const ordered_json& value);
std::string encodeJSONIndent(const json& value);

// Deepest nesting of arrays and objects a decoded document may have (the document's own outer
// array or object is level 1). Building, copying, encoding, printing and comparing a tree all
// recurse once per level and tasks run on small stacks, so deeper input from outside must be
// refused before any tree exists.
inline constexpr int kMaxJSONDepth = 512;

// Parses one whole JSON document (nothing but white space may follow it). A document nested
// deeper than kMaxJSONDepth fails with "exceeded max depth", unless a syntax error comes first
// in the text.
Result<ordered_json> parseJSON(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it; the same depth limit holds.
Result<ordered_json> parseFirstJSONValue(std::string_view text);

// The member of obj whose key equals key without regard to ASCII letter case; when several
// do, the last one in document order wins (as a later key overwrites an earlier one).
// nullptr when obj is not an object or has no such key.
const ordered_json* findKey(const ordered_json& obj, std::string_view key);

bool equalFoldASCII(std::string_view a, std::string_view b);

// Name of a JSON value's type as used in decoding errors: "string", "number", "bool", "object",
// "array", "null".
std::string jsonTypeName(const ordered_json& value);

// Typed look-ups for record decoding. Each returns nullopt when the key is absent or null, the
// value when it has the wanted type, and an Error naming the field when the type is wrong.
// record names the record in the error text, e.g. "cannot unmarshal number into Config field
// gatewayUrl of type string".
Result<std::optional<std::string>> decodeString(const ordered_json& obj, std::string_view key, std::string_view record);
Result<std::optional<bool>> decodeBool(const ordered_json& obj, std::string_view key, std::string_view record);
// Integers: a JSON number that is integral and fits in 32 bits.
Result<std::optional<int32_t>> decodeInt32(const ordered_json& obj, std::string_view key, std::string_view record);
Result<std::optional<int64_t>> decodeInt64(const ordered_json& obj, std::string_view key, std::string_view record);
Result<std::optional<double>> decodeDouble(const ordered_json& obj, std::string_view key, std::string_view record);

// One member of a record and the field its value goes to; the field's type picks the look-up
// above (int32_t: decodeInt32, int64_t: decodeInt64, ...).
struct RecordField {
  std::string_view key;
  std::variant<std::string*, bool*, int32_t*, int64_t*, double*> field;
};
// Decodes the members in the order given. An absent or null member leaves its field as it is;
// the first member of the wrong type ends the decoding with its error, the fields before it
// already set, the ones after it untouched.
Status decodeFields(const ordered_json& obj, std::string_view record, std::initializer_list<RecordField> fields);

}  // namespace orvella
