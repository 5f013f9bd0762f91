#include "support/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "support/valuetext.hpp"

namespace orvella {
namespace {

// JSON text is written here rather than by the library's own dump: numbers take the shortest
// form that reads back unchanged without a forced ".0" ("42", not "42.0"; "1e-7", "1e+21" only
// at the extremes), and strings are escaped so that the text is safe inside HTML as well.
void writeString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = decodeRune(text);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
}

void writeIndent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// indent < 0: compact. Otherwise one member or element per line, indent blanks per level.
template <class J>
void writeValue(std::string& out, const J& value, int indent, int depth) {
  switch (value.type()) {
    case J::value_t::null:
      out += "null";
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      out += std::to_string(value.template get<int64_t>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      return;
    case J::value_t::number_float:
      out += goJSONNumber(value.template get<double>());
      return;
    case J::value_t::string:
      writeString(out, value.template get_ref<const std::string&>());
      return;
    case J::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) writeIndent(out, indent, depth + 1);
        writeValue(out, element, indent, depth + 1);
      }
      if (indent >= 0) writeIndent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) writeIndent(out, indent, depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) writeIndent(out, indent, depth);
      out.push_back('}');
      return;
    }
    default:
      // Binary and discarded values never come from the agent's own records.
      out += "null";
      return;
  }
}

template <class J>
std::string dumpSafe(const J& value, int indent) {
  std::string out;
  writeValue(out, value, indent, 0);
  return out;
}

// Strings from peers may carry bytes that are not UTF-8 (a title in a legacy encoding); they
// are read with each bad byte replaced by U+FFFD, as the peers' own decoders do, instead of
// failing the whole document.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    if (r.valid) {
      out.append(text.substr(0, r.size));
    } else {
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(r.size);
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(text.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Index just past the first JSON value in text, or nullopt when it does not hold a complete one.
std::optional<std::size_t> firstValueEnd(std::string_view text) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  ws();
  if (i >= text.size()) return std::nullopt;
  const char first = text[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  // A literal or a number ends where its grammar ends ("truex" holds true, "12abc" holds 12);
  // an incomplete one ("tru", "1.", "-") is left to the parser to reject.
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(i, word.size()) == word) return i + word.size();
  }
  auto digits = [&] {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  };
  const std::size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  if (i == start) {
    // Not a value at all: hand the parser the text up to the next delimiter for its message.
    while (i < text.size() && std::string_view(" \t\r\n{}[],:\"").find(text[i]) == std::string_view::npos) ++i;
    if (i == start) ++i;
  }
  return i;
}

// Whether brackets outside strings ever nest deeper than limit. Up to the first syntax error the
// parser's own depth equals this count, so a text that stays within it cannot take the parser
// deeper; a text that does not is left to DocumentCheck.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Reads a document without building anything and keeps the text of its first error: a syntax
// error, or a container opened beyond kMaxJSONDepth, whichever comes first in the text. The
// library's parser keeps its own state on the heap, so this pass is safe at any depth.
class DocumentCheck final : public nlohmann::json_sax<ordered_json> {
 public:
  const std::string& error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> drop the tag.
    if (auto pos = error_.find("] "); pos != std::string::npos) error_.erase(0, pos + 2);
    return false;
  }

 private:
  bool open() {
    if (++depth_ <= kMaxJSONDepth) return true;
    error_ = "exceeded max depth";
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::string encodeJSON(const ordered_json& value) { return dumpSafe(value, -1); }
std::string encodeJSON(const json& value) { return dumpSafe(value, -1); }
std::string encodeJSONIndent(const ordered_json& value) { return dumpSafe(value, 2); }
std::string encodeJSONIndent(const json& value) { return dumpSafe(value, 2); }

Result<ordered_json> parseJSON(std::string_view text) {
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = replaceInvalidUTF8(text);
    text = repaired;
  }
  if (!nestsDeeperThan(text, kMaxJSONDepth)) {
    ordered_json value = ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
  }
  // Invalid or too deep: a second pass that builds nothing finds the first error for the message.
  DocumentCheck check;
  (void)ordered_json::sax_parse(text, &check);
  return fail(check.error().empty() ? std::string("invalid JSON") : check.error());
}

Result<ordered_json> parseFirstJSONValue(std::string_view text) {
  auto end = firstValueEnd(text);
  if (!end) {
    // Let the full parser produce its error text for the incomplete or invalid value.
    auto parsed = parseJSON(text);
    if (!parsed) return parsed;
    return fail("unexpected end of JSON input");
  }
  return parseJSON(text.substr(0, *end));
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const ordered_json* findKey(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string jsonTypeName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return "number";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

namespace {
Error typeError(const ordered_json& v, std::string_view key, std::string_view record, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {} field {} of type {}", jsonTypeName(v), record, key, want));
}
}  // namespace

Result<std::optional<std::string>> decodeString(const ordered_json& obj, std::string_view key,
                                                std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return tl::unexpected(typeError(*v, key, record, "string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> decodeBool(const ordered_json& obj, std::string_view key, std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return tl::unexpected(typeError(*v, key, record, "bool"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<int64_t>> decodeInt64(const ordered_json& obj, std::string_view key, std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (v->is_number())
    return tl::unexpected(
        Error(fmt::format("json: cannot unmarshal number {} into {} field {} of type int64", v->dump(), record, key)));
  return tl::unexpected(typeError(*v, key, record, "int64"));
}

Result<std::optional<int32_t>> decodeInt32(const ordered_json& obj, std::string_view key, std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (v && v->is_number()) {
    bool fits = false;
    int64_t n = 0;
    if (v->is_number_integer()) {
      n = v->get<int64_t>();
      fits = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    } else if (v->is_number_unsigned()) {
      fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      n = fits ? static_cast<int64_t>(v->get<uint64_t>()) : 0;
    }
    if (!fits)
      return tl::unexpected(Error(
          fmt::format("json: cannot unmarshal number {} into {} field {} of type int32", v->dump(), record, key)));
    return std::optional<int32_t>(static_cast<int32_t>(n));
  }
  if (!v || v->is_null()) return std::optional<int32_t>();
  return tl::unexpected(typeError(*v, key, record, "int32"));
}

Result<std::optional<double>> decodeDouble(const ordered_json& obj, std::string_view key, std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return tl::unexpected(typeError(*v, key, record, "float64"));
  return std::optional<double>(v->get<double>());
}

Status decodeFields(const ordered_json& obj, std::string_view record, std::initializer_list<RecordField> fields) {
  for (const RecordField& f : fields) {
    Status st = std::visit(
        [&](auto* field) -> Status {
          using T = std::remove_pointer_t<decltype(field)>;
          auto decoded = [&] {
            if constexpr (std::is_same_v<T, std::string>) return decodeString(obj, f.key, record);
            else if constexpr (std::is_same_v<T, bool>) return decodeBool(obj, f.key, record);
            else if constexpr (std::is_same_v<T, int32_t>) return decodeInt32(obj, f.key, record);
            else if constexpr (std::is_same_v<T, int64_t>) return decodeInt64(obj, f.key, record);
            else return decodeDouble(obj, f.key, record);
          }();
          if (!decoded) return tl::unexpected(decoded.error());
          if (*decoded) *field = **decoded;
          return ok();
        },
        f.field);
    if (!st) return st;
  }
  return ok();
}

}  // namespace orvella
