#include "commands.hpp"

#include <fmt/format.h>

#include <chrono>

#include "agent.hpp"
#include "support/gofmt.hpp"
#include "support/log.hpp"
#include "support/timetext.hpp"
#include "websocket.hpp"

namespace orvella {

Result<Command> decodeCommand(std::string_view data) {
  auto parsed = parseJSON(data);
  if (!parsed) return tl::unexpected(parsed.error());
  const ordered_json& v = *parsed;
  Command cmd;
  if (v.is_null()) return cmd;
  if (!v.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Command", jsonTypeName(v)));
  for (auto [key, field] : {std::pair{"commandId", &cmd.CommandID}, {"deviceId", &cmd.DeviceID}, {"type", &cmd.Type}}) {
    auto s = decodeString(v, key, "Command");
    if (!s) return tl::unexpected(s.error());
    if (*s) *field = **s;
  }
  if (const ordered_json* p = findKey(v, "payload"); p && !p->is_null()) {
    if (!p->is_object())
      return fail(fmt::format("json: cannot unmarshal {} into Command field payload of type map", jsonTypeName(*p)));
    cmd.Payload = json::parse(p->dump());
  }
  auto priority = decodeInt64(v, "priority", "Command");
  if (!priority) return tl::unexpected(priority.error());
  if (*priority) cmd.Priority = **priority;
  auto timeout = decodeInt64(v, "timeout", "Command");
  if (!timeout) return tl::unexpected(timeout.error());
  if (*timeout) cmd.Timeout = **timeout;
  return cmd;
}

std::string resultTimeNow() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

CommandResult defaultCommandResult(const Command& cmd) {
  CommandResult r = json::object();
  r["commandId"] = cmd.CommandID;
  r["deviceId"] = cmd.DeviceID;
  r["success"] = false;
  r["executedAt"] = resultTimeNow();
  return r;
}

Result<std::string> getCommandString(const std::optional<json>& payload) {
  if (!payload || payload->is_null()) return fail("payload is nil");
  auto it = payload->find("command");
  if (it == payload->end() || it->is_null()) return fail("payload has no 'command' field");
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number()) {
    text = goFloat(it->get<double>());
  } else if (it->is_boolean()) {
    text = goBool(it->get<bool>());
  } else {
    text = it->dump();
  }
  const auto first = text.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return fail("command string is empty");
  const auto last = text.find_last_not_of(" \t\n\r\v\f");
  return text.substr(first, last - first + 1);
}

void Agent::executeCommand(const Command& cmd, const Context& ctx) {
  (void)ctx;
  logf("Executing command: {} (type: {})", cmd.CommandID, cmd.Type);
  CommandResult result = defaultCommandResult(cmd);
  // Handlers by exact type; each returns a fresh result that replaces the default one.
  result["error"] = fmt::format("Unknown command type: {}", cmd.Type);

  Message msg = newMessage("command_result");
  msg.Data = encodeJSON(result);
  (void)sendMessage(msg);
}

}  // namespace orvella
