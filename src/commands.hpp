#pragma once
// Remote commands: the Command record, its result, dispatch to the handlers.
#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace orvella {

struct Command {
  std::string CommandID;
  std::string DeviceID;
  std::string Type;
  std::optional<json> Payload;  // a JSON object, or nullopt when absent or null
  int64_t Priority = 0;
  int64_t Timeout = 0;  // seconds; 0 or less means the default
};

// A command's outcome: a string-keyed map, so it is encoded with its keys in byte order.
using CommandResult = json;

// Decodes a "command" payload (keys without regard to letter case, unknown keys ignored).
Result<Command> decodeCommand(std::string_view data);

// "commandId", "deviceId", "success" false and "executedAt" now.
CommandResult defaultCommandResult(const Command& cmd);

// The payload's "command" value as text: strings as they are, numbers in shortest form, booleans
// as true/false; surrounding white space removed.
Result<std::string> getCommandString(const std::optional<json>& payload);

// The time text used in results ("executedAt").
std::string resultTimeNow();

}  // namespace orvella
