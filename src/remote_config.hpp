#pragma once
// Pure rules of the remote configuration update and the orientation message.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "types.hpp"

namespace orvella {

// Applies the accepted keys of an "update_config" payload in their fixed order; keys of another
// JSON type are ignored, "displayOutput" is truncated toward zero.
void applyConfigPayload(Config& cfg, const json& payload);

// The "display" value of a "display_update" payload (nullopt when absent or null).
Result<std::optional<int64_t>> decodeDisplayUpdate(std::string_view data);

}  // namespace orvella
