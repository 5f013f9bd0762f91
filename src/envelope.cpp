#include "envelope.hpp"

#include <fmt/format.h>

#include "support/timetext.hpp"

namespace orvella {
namespace {

std::string jsonString(std::string_view s) { return encodeJSON(ordered_json(std::string(s))); }

}  // namespace

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

std::string encodeMessage(const Message& msg) {
  std::string out =
      "{\"type\":" + jsonString(msg.Type) + ",\"timestamp\":" + jsonString(formatRFC3339Nano(msg.Timestamp));
  if (!msg.MessageID.empty()) out += ",\"messageId\":" + jsonString(msg.MessageID);
  if (!msg.Data.empty()) {
    // The payload is already JSON; it goes out compacted and with the same escaping as the rest.
    // U+2028 and U+2029 are escaped as well: they end a line in JavaScript.
    std::string data = compactJSON(msg.Data);
    std::string escaped;
    escaped.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      if (c == '<') {
        escaped += "\\u003c";
      } else if (c == '>') {
        escaped += "\\u003e";
      } else if (c == '&') {
        escaped += "\\u0026";
      } else if (c == '\xE2' && i + 2 < data.size() && data[i + 1] == '\x80' &&
                 (data[i + 2] == '\xA8' || data[i + 2] == '\xA9')) {
        escaped += data[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        escaped.push_back(c);
      }
    }
    out += ",\"data\":" + escaped;
  }
  if (!msg.Error.empty()) out += ",\"error\":" + jsonString(msg.Error);
  if (msg.Success) out += ",\"success\":true";
  out += "}\n";
  return out;
}

Result<Message> decodeMessage(std::string_view frame) {
  auto parsed = parseFirstJSONValue(frame);
  if (!parsed) return tl::unexpected(parsed.error());
  const ordered_json& v = *parsed;
  Message msg;
  if (v.is_null()) return msg;  // null leaves the envelope empty, as it would any record
  if (!v.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Message", jsonTypeName(v)));

  if (auto st = decodeFields(v, "Message", {{"type", &msg.Type}}); !st) return tl::unexpected(st.error());

  if (const ordered_json* ts = findKey(v, "timestamp"); ts && !ts->is_null()) {
    if (!ts->is_string()) return fail("Time.UnmarshalJSON: input is not a JSON string");
    auto t = parseRFC3339(ts->get<std::string>());
    if (!t) return tl::unexpected(t.error());
    msg.Timestamp = *t;
  }
  if (auto st = decodeFields(v, "Message", {{"messageId", &msg.MessageID}}); !st) return tl::unexpected(st.error());

  if (const ordered_json* data = findKey(v, "data")) msg.Data = encodeJSON(*data);

  if (auto st = decodeFields(v, "Message", {{"error", &msg.Error}, {"success", &msg.Success}}); !st)
    return tl::unexpected(st.error());
  return msg;
}

Message newMessage(std::string type) {
  Message m;
  m.Type = std::move(type);
  m.Timestamp = std::chrono::system_clock::now();
  return m;
}

}  // namespace orvella
