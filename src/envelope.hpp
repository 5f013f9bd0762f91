#pragma once
// The message envelope on the wire: the one record every gateway message travels in, its encoding
// and decoding.
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "types.hpp"

namespace orvella {

// One envelope as one text frame: a JSON object in field order (empty fields left out, "success"
// only when true) followed by a line feed; "<", ">", "&" escaped as \u003c, \u003e, \u0026.
std::string encodeMessage(const Message& msg);

// Decodes the first JSON value of a frame into a fresh envelope. Keys match without regard to
// letter case; unknown keys are ignored; "data" is kept verbatim (compacted). A value that is not
// an envelope ("type" not a string, "timestamp" not an RFC 3339 string, ...) is an error, and so
// is a frame nested deeper than kMaxJSONDepth ("exceeded max depth"): the envelope is the first
// level, so "data" may nest one level less.
Result<Message> decodeMessage(std::string_view frame);

// A Message of the given type stamped with the current time.
Message newMessage(std::string type);

// JSON text without insignificant white space, strings kept byte for byte.
std::string compactJSON(std::string_view text);

}  // namespace orvella
