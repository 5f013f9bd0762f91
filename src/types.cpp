#include "types.hpp"

#include "support/timetext.hpp"

namespace orvella {

std::string resultTimeNow() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

CommandResult defaultCommandResult(const Command& cmd) {
  CommandResult r = nlohmann::json::object();
  r["commandId"] = cmd.CommandID;
  r["deviceId"] = cmd.DeviceID;
  r["success"] = false;
  r["executedAt"] = resultTimeNow();
  return r;
}

}  // namespace orvella
