#include "commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <map>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
#include "support/timetext.hpp"
#include "support/valuetext.hpp"
#include "vpn.hpp"
#include "envelope.hpp"
#include "playback.hpp"
#include "screen_capture.hpp"

extern char** environ;

namespace orvella {

using namespace std::chrono_literals;

namespace {

const json* payloadValue(const Command& cmd, const char* key) {
  if (!cmd.Payload || !cmd.Payload->is_object()) return nullptr;
  auto it = cmd.Payload->find(key);
  return it == cmd.Payload->end() ? nullptr : &*it;
}

bool payloadBool(const Command& cmd, const char* key, bool fallback) {
  const json* v = payloadValue(cmd, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// The result of a finished shell run, keyed as the gateway reads it.
CommandResult shellResult(const Command& cmd, ProcessResult run) {
  CommandResult r = defaultCommandResult(cmd);
  const bool succeeded = run.started && !run.error;
  r["success"] = succeeded;
  r["stdout"] = withDroppedMarker(std::move(run.out), run.outDropped);
  r["stderr"] = withDroppedMarker(std::move(run.err), run.errDropped);
  r["exitCode"] = run.started && run.termSignal == 0 && run.exitCode >= 0 ? run.exitCode : -1;
  r["error"] = run.error ? run.error->text() : "";
  return r;
}

}  // namespace

Result<Command> decodeCommand(std::string_view data) {
  auto parsed = parseJSON(data);
  if (!parsed) return tl::unexpected(parsed.error());
  const ordered_json& v = *parsed;
  Command cmd;
  if (v.is_null()) return cmd;
  if (!v.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Command", jsonTypeName(v)));
  if (auto st = decodeFields(v, "Command", {{"commandId", &cmd.CommandID}, {"deviceId", &cmd.DeviceID}, {"type", &cmd.Type}});
      !st)
    return tl::unexpected(st.error());
  if (const ordered_json* p = findKey(v, "payload"); p && !p->is_null()) {
    if (!p->is_object())
      return fail(fmt::format("json: cannot unmarshal {} into Command field payload of type map", jsonTypeName(*p)));
    cmd.Payload = json::parse(p->dump());
  }
  if (auto st = decodeFields(v, "Command", {{"priority", &cmd.Priority}, {"timeout", &cmd.Timeout}}); !st)
    return tl::unexpected(st.error());
  return cmd;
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
  text = trimUnicodeSpace(text);
  if (text.empty()) return fail("command string is empty");
  return text;
}

std::string withDroppedMarker(std::string kept, std::size_t dropped) {
  if (dropped == 0) return kept;
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  kept += fmt::format("[output truncated: {} more bytes dropped]\n", dropped);
  return kept;
}

bool isAgentUpgradeCommand(std::string_view text) {
  const std::string t = trimUnicodeSpace(text);
  return t.find("apt update") != std::string::npos && t.find("apt install") != std::string::npos &&
         t.find("orvella-agent") != std::string::npos;
}

std::vector<std::string> buildVLCArgs(const std::vector<std::string>& vlcArgs, bool loop, const std::string& target,
                                      int controlPort) {
  std::vector<std::string> args = {"--extraintf",
                                   "rc",
                                   "--rc-host",
                                   fmt::format("localhost:{}", controlPort),
                                   "--snapshot-path",
                                   "/tmp",
                                   "--snapshot-prefix",
                                   "vlc-snapshot",
                                   "--snapshot-format",
                                   "jpg",
                                   "--quiet",
                                   "--no-qt-fs-controller",
                                   "--no-qt-privacy-ask",
                                   "--no-qt-error-dialogs",
                                   "--no-qt-system-tray",
                                   "--no-qt-minimal-view",
                                   "--no-qt-name-in-title"};
  args.insert(args.end(), vlcArgs.begin(), vlcArgs.end());
  auto given = [&vlcArgs](std::string_view prefix) {
    for (const auto& a : vlcArgs)
      if (a.starts_with(prefix)) return true;
    return false;
  };
  if (!given("--video-title") && !given("--no-video-title-show")) args.push_back("--no-video-title-show");
  if (!given("--osd") && !given("--no-osd")) args.push_back("--no-osd");
  if (!given("--fullscreen")) args.push_back("--fullscreen");
  if (loop) {
    if (!given("--loop")) {
      args.push_back("--loop");
      if (target.starts_with("http://") || target.starts_with("https://")) {
        if (!given("--network-caching")) args.push_back("--network-caching=5000");
        if (!given("--http-reconnect")) args.push_back("--http-reconnect");
        if (!given("--repeat")) args.push_back("--repeat");
      }
    }
  } else if (!given("--play-and-exit")) {
    args.push_back("--play-and-exit");
  }
  args.push_back(target);
  return args;
}

std::vector<std::string> videoEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env)
    if (!e.starts_with("DISPLAY=")) out.push_back(e);
  out.push_back("DISPLAY=:0");
  return out;
}

Commands::Commands(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, MessageSender& sender,
                   MediaControl& media, TvPower& tv, VpnControl& vpn, ScreenGrabber& screen, PreviewControl& preview)
    : loop_(loop),
      paths_(paths),
      deviceID_(std::move(deviceID)),
      sender_(sender),
      media_(media),
      tv_(tv),
      vpn_(vpn),
      screen_(screen),
      preview_(preview) {}

namespace {

// How a command type is run: its handler, started on the loop's thread with the command, the
// session's context and the function that takes the result.
using Handler = void (*)(Commands&, PreviewControl&, const Command&, const Context&, Commands::Done);

// A handler that blocks runs as a job of the pool; its result comes back to the loop.
template <class Fn>
void onPool(boost::asio::io_context& loop, const Command& cmd, Commands::Done done, Fn fn) {
  runBlocking("command", [&loop, cmd, done = std::move(done), fn = std::move(fn)]() mutable {
    CommandResult r = fn(cmd);
    boost::asio::post(loop, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  });
}

void logCommandStart(const Command& cmd) { logf("Executing command: {} (type: {})", cmd.CommandID, cmd.Type); }

}  // namespace

void Commands::executeCommand(const Command& cmd, const Context& ctx) {
  // The log line of a shell command is written by the job that prepares it: in a burst, thousands
  // of lines in a row would make the loop wait for the log's reader.
  if (cmd.Type != "shell") logCommandStart(cmd);
  // Every type and its handler, in one place.
  static const std::map<std::string, Handler, std::less<>> kHandlers = {
      {"shell", [](Commands& c, PreviewControl&, const Command& cmd, const Context&,
                   Done done) { c.executeShellCommand(cmd, std::move(done)); }},
      {"system", [](Commands& c, PreviewControl&, const Command& cmd, const Context&,
                    Done done) { done(c.executeSystemCommand(cmd)); }},
      {"switch_tv", [](Commands& c, PreviewControl&, const Command& cmd, const Context&,
                       Done done) { c.executeSwitchTVCommand(cmd, std::move(done)); }},
      {"switch_vpn",
       [](Commands& c, PreviewControl&, const Command& cmd, const Context&, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&c](const Command& k) { return c.executeSwitchVPNCommand(k); });
       }},
      {"play_video", [](Commands& c, PreviewControl&, const Command& cmd, const Context& ctx,
                        Done done) { c.executePlayVideo(cmd, ctx, std::move(done)); }},
      {"stop_video",
       [](Commands& c, PreviewControl&, const Command& cmd, const Context& ctx, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&c, ctx](const Command& k) { return c.executeStopVideo(k, ctx); });
       }},
      {"screenshot",
       [](Commands& c, PreviewControl&, const Command& cmd, const Context&, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&c](const Command& k) { return c.executeScreenshot(k); });
       }},
      {"start_preview_640",
       [](Commands& c, PreviewControl& p, const Command& cmd, const Context&, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&p](const Command& k) { return p.executeStartPreview(k, 640, 360); });
       }},
      {"start_preview_960",
       [](Commands& c, PreviewControl& p, const Command& cmd, const Context&, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&p](const Command& k) { return p.executeStartPreview(k, 960, 540); });
       }},
      {"stop_preview",
       [](Commands& c, PreviewControl& p, const Command& cmd, const Context&, Done done) {
         onPool(c.loop_, cmd, std::move(done), [&p](const Command& k) { return p.executeStopPreview(k); });
       }},
  };
  Done send = [this](CommandResult r) { sendResult(std::move(r)); };
  if (auto it = kHandlers.find(cmd.Type); it != kHandlers.end()) return it->second(*this, preview_, cmd, ctx, std::move(send));
  CommandResult result = defaultCommandResult(cmd);
  result["error"] = fmt::format("Unknown command type: {}", cmd.Type);
  send(std::move(result));
}

void Commands::rejectCommand(const Command& cmd, const std::string& error) {
  CommandResult result = defaultCommandResult(cmd);
  result["error"] = error;
  sendResult(std::move(result));
}

void Commands::endRunningCommands() { shellCommands_.cancel(); }

void Commands::sendResult(CommandResult result) {
  // Encoded and sent from the pool: a large result (up to twice 16 MiB of output) takes a while to
  // encode, and may wait for room in the connection's queue, never on the loop that empties it. A
  // result that cannot be sent (no connection at this moment) is lost; the gateway saw the ack.
  runBlocking("command-result", [this, result = std::move(result)] {
    Message msg = newMessage("command_result");
    msg.Data = encodeJSON(result);
    (void)sender_.sendMessage(msg);
  });
}

void Commands::startShells(std::function<void()> prepare) {
  shellStarts_.push_back(std::move(prepare));
  if (!startingShells_) nextShellStarts();
}

void Commands::nextShellStarts() {
  startingShells_ = !shellStarts_.empty();
  if (!startingShells_) return;
  runBlocking("command", [this, batch = std::exchange(shellStarts_, {})]() mutable {
    for (auto& prepare : batch) prepare();
    batch.clear();
    boost::asio::post(loop_, [this] { nextShellStarts(); });
  });
}

void Commands::executeShellCommand(const Command& cmd, Done done) {
  // Everything up to the spawn (which waits for the child's exec) runs on the pool: in a burst of
  // thousands, the loop only hands each command on. One job at a time starts them, in the order
  // they came: spawning is CPU work at the agent's own priority (a child is lowered once it runs),
  // and several spawning at once would take the loop's share of the CPU.
  startShells([this, cmd, done = std::move(done)]() mutable {
    if (cmd.Type == "shell") logCommandStart(cmd);
    auto text = getCommandString(cmd.Payload);
    if (!text) {
      CommandResult r = defaultCommandResult(cmd);
      r["error"] = text.error().text();
      return boost::asio::post(loop_, [r = std::move(r), done = std::move(done)]() mutable { done(std::move(r)); });
    }
    logf("Executing shell command: {} (len={})", goQuote(*text), text->size());
    if (isAgentUpgradeCommand(*text)) return startAgentUpgrade(cmd, std::move(done));

    // A limit beyond a century is as good as none; capping it keeps the deadline within the
    // clock's range, where a larger value would wrap around and kill the command at once.
    constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;
    const auto limit =
        cmd.Timeout > 0 ? std::chrono::seconds(std::min(cmd.Timeout, kMaxTimeoutSeconds)) : std::chrono::seconds(30);
    ProcessOptions opts;
    opts.argv = {"sh", "-c", *text};
    opts.output = ProcessOptions::Output::Separate;
    opts.maxOutputBytes = kMaxShellOutputBytes;
    // Its own group, so the time limit ends everything the command line started, not only the
    // shell: a child left behind would keep running and hold the output open.
    opts.newProcessGroup = true;
    // The command line and everything it starts run below the agent's own CPU priority: a burst
    // of heavy commands must not starve the message loop's answers to the gateway or the player
    // on the screen.
    opts.niceIncrement = kShellCommandNiceIncrement;
    // A deadline of its own, not derived from the root context: the start of the shutdown does
    // not cut commands short; its end does (endRunningCommands).
    startProcessForLoop(loop_, opts, Context::withTimeout(shellCommands_, limit),
                        [cmd, done = std::move(done)](const ProcessResult& run) { done(shellResult(cmd, run)); });
  });
}

void Commands::startAgentUpgrade(const Command& cmd, Done done) {
  ProcessOptions opts;
  opts.argv = {"sudo", paths_.upgradeScript};
  opts.output = ProcessOptions::Output::Separate;
  opts.maxOutputBytes = kMaxShellOutputBytes;
  // Not ended at shutdown: the upgrade it starts stops the agent.
  startProcessForLoop(loop_, opts, Context::background(), [cmd, done = std::move(done)](const ProcessResult& run) {
    CommandResult r = shellResult(cmd, run);
    if (r["success"].get<bool>()) {
      r.erase("error");
      r["message"] =
          "Upgrade im Hintergrund gestartet (transient unit orvella-agent-upgrade-<timestamp>.service). Logs: "
          "journalctl -u 'orvella-agent-upgrade-*'";
    }
    done(std::move(r));
  });
}


json Commands::executeSystemCommand(const Command& cmd) {
  CommandResult r = defaultCommandResult(cmd);
  const json* action = payloadValue(cmd, "action");
  if (!action || !action->is_string()) {
    r["error"] = "Invalid system command payload";
    return r;
  }
  logf("Would execute system command: {}", action->get<std::string>());
  r["success"] = true;
  return r;
}

void Commands::executeSwitchTVCommand(const Command& cmd, Done done) {
  const json* stateValue = payloadValue(cmd, "state");
  const std::string state =
      stateValue && stateValue->is_string() ? lowerASCII(trimUnicodeSpace(stateValue->get<std::string>())) : "";
  if (state != "on" && state != "off") {
    CommandResult r = defaultCommandResult(cmd);
    r["error"] = "Invalid or missing 'state' for switch_tv (expected 'on' or 'off')";
    return done(std::move(r));
  }
  Command pipeline = cmd;
  if (!pipeline.Payload || !pipeline.Payload->is_object()) pipeline.Payload = json::object();
  (*pipeline.Payload)["command"] =
      state == "on" ? "echo \"tx 10:04\" | cec-client -s -d 1" : "echo \"standby 0\" | cec-client -s -d 1";
  executeShellCommand(pipeline, [this, on = state == "on", done = std::move(done)](CommandResult r) mutable {
    // The power query asks the TV (a program run to its end): on the pool, its answer back here.
    auto query = [this](CommandResult r, Done done) {
      onPool(loop_, Command{}, std::move(done), [this, r = std::move(r)](const Command&) mutable {
        r["displayPower"] = tv_.refreshCECPowerStatus();
        return std::move(r);
      });
    };
    if (!on || !r["success"].get<bool>()) return query(std::move(r), std::move(done));
    // A TV needs a moment to wake before it answers a power query truthfully.
    auto wake = std::make_shared<boost::asio::steady_timer>(loop_, 2s);
    wake->async_wait([wake, query, r = std::move(r), done = std::move(done)](boost::system::error_code) mutable {
      query(std::move(r), std::move(done));
    });
  });
}

namespace {

// What a play_video command asks for, read from its payload.
struct PlayRequest {
  std::string url;
  bool fullscreen = true, loop = false, download = false;
  std::vector<std::string> extra;
};

}  // namespace

void Commands::executePlayVideo(const Command& cmd, const Context& ctx, Done done) {
  auto failWith = [cmd](std::string text) {
    CommandResult r = defaultCommandResult(cmd);
    r["error"] = std::move(text);
    r["executedAt"] = resultTimeNow();
    return r;
  };
  const json* urlValue = payloadValue(cmd, "url");
  if (!urlValue || !urlValue->is_string() || urlValue->get<std::string>().empty())
    return done(failWith("Missing 'url' in payload"));
  auto req = std::make_shared<PlayRequest>();
  req->url = urlValue->get<std::string>();
  req->fullscreen = payloadBool(cmd, "fullscreen", true);
  req->loop = payloadBool(cmd, "loop", false);
  req->download = payloadBool(cmd, "download", false);
  if (const json* v = payloadValue(cmd, "vlcArgs"); v && v->is_array()) {
    for (const auto& a : *v)
      if (a.is_string()) req->extra.push_back(a.get<std::string>());
  }
  logf("Playing video: {} (fullscreen: {}, loop: {}, download: {})", req->url, goBool(req->fullscreen),
       goBool(req->loop), goBool(req->download));

  // The player is started on the loop, once the target is there.
  auto play = [this, cmd, req, failWith, done](const std::string& target) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    ProcessOptions player;
    player.argv = {"cvlc"};
    for (auto& a : buildVLCArgs(req->extra, req->loop, target, paths_.vlcControlPort)) player.argv.push_back(std::move(a));
    player.env = videoEnvironment(env);
    // The player runs on its own; stopAllMedia ends it by name. An end at once (an option or
    // plug-in it lacks, a target it cannot open) is logged with its last words; the result stays a
    // success.
    if (auto started = startDetachedPlayer(loop_, std::move(player), "cvlc"); !started)
      return done(failWith("Failed to start video: " + started.error().text()));
    CommandResult r = defaultCommandResult(cmd);
    r["success"] = true;
    r["message"] = req->download ? "Video downloaded and started: " + target : "Video started: " + target;
    r["executedAt"] = resultTimeNow();
    done(std::move(r));
  };

  // Once the download has ended: only a file with content is played.
  auto downloaded = [this, failWith, done, play] {
    const std::string& file = paths_.videoDir;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
      return done(failWith("Downloaded file is missing or empty: " + pathError("stat", file, errno).text()));
    if (st.st_size == 0) return done(failWith("Downloaded file is missing or empty: " + std::string(kNilText)));
    logf("Download complete: {} (size: {} bytes)", file, static_cast<long long>(st.st_size));
    play(file);
  };

  // The download (wget, else curl) runs as children of the loop, for as long as it takes, without
  // holding a thread.
  auto download = [this, req, failWith, done, downloaded] {
    const std::string& file = paths_.videoDir;
    logf("Downloading video to {}...", file);
    (void)makeDirs(paths_.tmpDir, 0755);
    (void)::unlink(file.c_str());
    ProcessOptions wget;
    wget.argv = {"wget", "-q", "-O", file, req->url};
    wget.output = ProcessOptions::Output::Discard;
    runProcessOnLoop(loop_, wget, Context::background(), [this, req, failWith, done, downloaded](const ProcessResult& run) {
      if (!run.error) return downloaded();
      // wget -O creates the file before it fetches anything, so after a failure an empty file says
      // as little as a missing one: only a file with content is worth continuing with.
      const std::string& file = paths_.videoDir;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && st.st_size != 0) {
        logLine("wget failed but file exists, trying to continue...");
        return downloaded();
      }
      logLine("wget failed, trying curl...");
      ProcessOptions curl;
      curl.argv = {"curl", "-s", "-L", "-o", file, req->url};
      curl.output = ProcessOptions::Output::Discard;
      runProcessOnLoop(loop_, curl, Context::background(), [failWith, done, downloaded](const ProcessResult& again) {
        if (again.error) return done(failWith("Failed to download video: " + again.error->text()));
        downloaded();
      });
    });
  };

  // Stopping the players waits for their exit: on the pool, and on from the loop.
  runBlocking("stop-media", [this, ctx, req, play, download] {
    media_.stopAllMedia(ctx);
    boost::asio::post(loop_, [req, play, download] {
      if (req->download) return download();
      play(req->url);
    });
  });
}

json Commands::executeStopVideo(const Command& cmd, const Context& ctx) {
  logLine("Stopping video playback");
  media_.stopAllMedia(ctx);
  CommandResult r = defaultCommandResult(cmd);
  r["success"] = true;
  r["message"] = "Video playback stopped";
  return r;
}

json Commands::executeSwitchVPNCommand(const Command& cmd) {
  const VPNStatus now = vpn_.getTailscaleStatus();
  bool connect = !now.connected;
  if (cmd.Payload && cmd.Payload->is_object()) {
    if (auto it = cmd.Payload->find("connect"); it != cmd.Payload->end() && it->is_boolean()) connect = it->get<bool>();
  }

  CommandResult result = defaultCommandResult(cmd);
  if (connect && now.connected) {
    result["success"] = true;
    result["message"] = "VPN war bereits verbunden (" + now.ip + ")";
  } else if (connect) {
    if (auto st = vpn_.ensureVPNProvisioned(); st) {
      result["success"] = true;
      result["message"] = "VPN verbunden";
    } else {
      result["message"] = "VPN starten fehlgeschlagen";
      result["error"] = st.error().text();
    }
  } else if (now.connected) {
    if (auto st = vpn_.leaveVPN(); st) {
      result["success"] = true;
      result["message"] = "VPN getrennt (war " + now.ip + ")";
    } else {
      logf("VPN trennen fehlgeschlagen: {}", st.error().text());
      result["message"] = "VPN trennen fehlgeschlagen";
      result["error"] = st.error().text();
    }
  } else {
    result["success"] = true;
    result["message"] = "VPN war bereits getrennt";
  }
  result["executedAt"] = resultTimeNow();
  return result;
}

json Commands::executeScreenshot(const Command& cmd) { return takeScreenshot(screen_, paths_, deviceID_, cmd); }

}  // namespace orvella
