#pragma once
// Remote commands: decoding (the Command record and its result are in types.hpp), dispatch to the
// handlers.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

// Decodes a "command" payload (keys without regard to letter case, unknown keys ignored).
Result<Command> decodeCommand(std::string_view data);

// The payload's "command" value as text: strings as they are, numbers in shortest form, booleans
// as true/false; surrounding white space removed.
Result<std::string> getCommandString(const std::optional<json>& payload);

// Each of stdout and stderr of a shell command is kept up to this size; the rest is read and
// dropped so a command that prints without end cannot exhaust the device's memory.
inline constexpr std::size_t kMaxShellOutputBytes = 16u << 20;

// How much lower than the agent's the CPU priority of a shell command is (a nice increment).
inline constexpr int kShellCommandNiceIncrement = 10;

// Kept output with, when bytes were dropped, a line of its own that says how many.
std::string withDroppedMarker(std::string kept, std::size_t dropped);

// A command line that upgrades the agent's own package: after trimming, it contains "apt update",
// "apt install" and "orvella-agent".
bool isAgentUpgradeCommand(std::string_view text);

// VLC's argument list for a play target: the fixed interface options (the remote-control
// interface on localhost:controlPort) and snapshot options, the gateway's extra arguments, then
// the defaults that those arguments do not already give (tested by prefix), and the target last.
std::vector<std::string> buildVLCArgs(const std::vector<std::string>& vlcArgs, bool loop, const std::string& target,
                                      int controlPort);

// The player's environment: env without any DISPLAY entry, then DISPLAY=:0.
std::vector<std::string> videoEnvironment(const std::vector<std::string>& env);

// Command execution. Owns: nothing that outlives a command (each command runs in a task of its
// own). Uses: MessageSender (the result), MediaControl (stopping players for the video
// commands), TvPower (the power state after switching the TV), VpnControl (joining the VPN),
// ScreenGrabber (the screenshot), PreviewControl (the live preview commands). The video player's
// exit is waited for on the loop.
class Commands final : public CommandExecutor {
 public:
  Commands(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, MessageSender& sender,
           MediaControl& media, TvPower& tv, VpnControl& vpn, ScreenGrabber& screen, PreviewControl& preview);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  void executeCommand(const Command& cmd, const Context& ctx) override;
  void rejectCommand(const Command& cmd, const std::string& error) override;

  // Handlers: each takes the whole command and returns a fresh CommandResult.
  json executeShellCommand(const Command& cmd);
  json executeAgentUpgradeCommand(const Command& cmd);
  json executeSystemCommand(const Command& cmd);
  json executeSwitchTVCommand(const Command& cmd);
  json executeSwitchVPNCommand(const Command& cmd);
  json executePlayVideo(const Command& cmd, const Context& ctx);
  json executeStopVideo(const Command& cmd, const Context& ctx);
  // takeScreenshot (screen_capture.hpp) through the screen grabber.
  json executeScreenshot(const Command& cmd);

 private:
  void sendResult(const CommandResult& result);

  boost::asio::io_context& loop_;
  const Paths& paths_;
  const std::string deviceID_;
  MessageSender& sender_;
  MediaControl& media_;
  TvPower& tv_;
  VpnControl& vpn_;
  ScreenGrabber& screen_;
  PreviewControl& preview_;
};

}  // namespace orvella
