#include "support/json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvella {
namespace {

std::string escapeHTMLSafe(std::string text) {
  // Outside strings JSON never contains these characters, so a plain byte replacement is exact.
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string dumpSafe(const J& value, int indent) {
  return escapeHTMLSafe(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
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
  // A literal or number ends at white space or a structural character.
  while (i < text.size() && std::string_view(" \t\r\n{}[],:\"").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

}  // namespace

std::string encodeJSON(const ordered_json& value) { return dumpSafe(value, -1); }
std::string encodeJSON(const json& value) { return dumpSafe(value, -1); }
std::string encodeJSONIndent(const ordered_json& value) { return dumpSafe(value, 2); }
std::string encodeJSONIndent(const json& value) { return dumpSafe(value, 2); }

Result<ordered_json> parseJSON(std::string_view text) {
  ordered_json value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // Find a useful message: run the parser again with exceptions to learn where it failed.
    try {
      auto reparsed = ordered_json::parse(text);
      (void)reparsed;
    } catch (const ordered_json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> drop the tag.
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return fail(what);
    }
    return fail("invalid JSON");
  }
  return value;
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
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return "number";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::null: return "null";
    default: return "value";
  }
}

namespace {
Error typeError(const ordered_json& v, std::string_view key, std::string_view record, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into {} field {} of type {}", jsonTypeName(v), record, key,
                           want));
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

Result<std::optional<int64_t>> decodeInt64(const ordered_json& obj, std::string_view key,
                                           std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (v->is_number()) return tl::unexpected(Error(fmt::format("json: cannot unmarshal number {} into {} field {} of type int64", v->dump(), record, key)));
  return tl::unexpected(typeError(*v, key, record, "int64"));
}

Result<std::optional<int32_t>> decodeInt32(const ordered_json& obj, std::string_view key,
                                           std::string_view record) {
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
      return tl::unexpected(
          Error(fmt::format("json: cannot unmarshal number {} into {} field {} of type int32", v->dump(), record, key)));
    return std::optional<int32_t>(static_cast<int32_t>(n));
  }
  if (!v || v->is_null()) return std::optional<int32_t>();
  return tl::unexpected(typeError(*v, key, record, "int32"));
}

Result<std::optional<double>> decodeDouble(const ordered_json& obj, std::string_view key,
                                           std::string_view record) {
  const ordered_json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return tl::unexpected(typeError(*v, key, record, "float64"));
  return std::optional<double>(v->get<double>());
}

}  // namespace orvella
