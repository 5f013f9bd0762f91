#pragma once
// Remote commands: decoding (the Command record and its result are in types.hpp), dispatch to the
// handlers.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Command execution. Owns: the context of the running shell commands (ended at shutdown). Uses:
// MessageSender (the result), MediaControl (stopping players for the video commands), TvPower
// (the power state after switching the TV), VpnControl (its state, joining and leaving it),
// ScreenGrabber (the screenshot), PreviewControl (the live preview commands).
//
// Threading: commands start on the loop's thread. A shell command line is a child of the loop
// (support/process.hpp, startProcessForLoop): prepared and spawned by a job of the pool, read and
// collected on the loop, so
// a burst of thousands runs at once without a thread each, and so does a video's download. Handlers that
// block (stopping the players, the VPN, the screenshot, the preview) run on the blocking pool. Results are handed to the sender from the
// pool; the video player's exit is waited for on the loop.
class Commands final : public CommandExecutor {
 public:
  // Called once with the command's result, on the loop's thread.
  using Done = std::function<void(CommandResult)>;

  Commands(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, MessageSender& sender,
           MediaControl& media, TvPower& tv, VpnControl& vpn, ScreenGrabber& screen, PreviewControl& preview);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // On the loop's thread: starts the command's handler (by its type) and returns at once; the
  // "command_result" follows when the handler has its result.
  void executeCommand(const Command& cmd, const Context& ctx) override;
  void rejectCommand(const Command& cmd, const std::string& error) override;

  // Ends the process groups of the shell commands still running (their results say "signal:
  // killed"), and of every one started later. Any thread; returns at once. For the shutdown: the
  // agent's end must not leave a command line's children behind.
  void endRunningCommands();

  // Handlers. Each takes the whole command and gives a fresh CommandResult: the asynchronous ones
  // start on the loop's thread and call done there; the others return it, and block.
  void executeShellCommand(const Command& cmd, Done done);
  void executeSwitchTVCommand(const Command& cmd, Done done);
  json executeSystemCommand(const Command& cmd);
  json executeSwitchVPNCommand(const Command& cmd);
  // Stops the players (on the pool), downloads when asked (children of the loop) and starts the
  // video player (on the loop).
  void executePlayVideo(const Command& cmd, const Context& ctx, Done done);
  json executeStopVideo(const Command& cmd, const Context& ctx);
  // takeScreenshot (screen_capture.hpp) through the screen grabber.
  json executeScreenshot(const Command& cmd);

 private:
  void sendResult(CommandResult result);
  // On the pool: spawns the upgrade script as a child of the loop.
  void startAgentUpgrade(const Command& cmd, Done done);
  // Queues a shell command's preparation and spawn for the job that starts them (loop only).
  void startShells(std::function<void()> prepare);
  void nextShellStarts();

  boost::asio::io_context& loop_;
  const Paths& paths_;
  const std::string deviceID_;
  MessageSender& sender_;
  MediaControl& media_;
  TvPower& tv_;
  VpnControl& vpn_;
  ScreenGrabber& screen_;
  PreviewControl& preview_;
  // Loop only: shell commands waiting for their start, and whether a job of the pool is starting
  // a batch of them.
  std::vector<std::function<void()>> shellStarts_;
  bool startingShells_ = false;
  // The parent of every shell command's context; cancelled by endRunningCommands.
  const Context shellCommands_ = Context::withCancel(Context::background());
};

}  // namespace orvella
