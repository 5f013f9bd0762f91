#pragma once
// Screen capture with the screen-grab tool (shared by the screenshot command, the black-screen
// watchdog and the live preview) and the helpers of the screenshot command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace orvella {

// Standard base64 with padding and without line breaks.
std::string base64Encode(std::string_view bytes);

// A payload number as an integer with the fraction dropped ("width" 640.9 is 640); fallback when
// the key is missing or not a number. Values beyond the 64-bit range saturate.
int64_t payloadInteger(const std::optional<json>& payload, std::string_view key, int64_t fallback);

// The argument list of the scaling step: convert GRAB -resize "<width>x" -quality "<quality>" SMALL.
std::vector<std::string> convertArgs(const std::string& grab, int64_t width, int64_t quality, const std::string& small);

}  // namespace orvella
