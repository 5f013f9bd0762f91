#include "commands.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <limits>

#include "command_fixture.hpp"
#include "screen_capture.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

Command shell(json payload, int64_t timeout = 0) {
  Command c;
  c.CommandID = "c-1";
  c.DeviceID = "pi-other";
  c.Type = "shell";
  if (!payload.is_null()) c.Payload = std::move(payload);
  c.Timeout = timeout;
  return c;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds between the switch and the power query that follows it, as the cec-client stand-in saw
// them: the wake-up wait sits exactly there, and the gap leaves out the start-up of the first call.
double secondsBetweenSwitchAndQuery() {
  auto cec = Standins::calls("cec-client");
  if (cec.size() != 2) return -1;
  return cec[1]["at"].get<double>() - cec[0]["at"].get<double>();
}

// Width of a baseline or progressive JPEG, read from its start-of-frame segment; 0 when none.
int jpegWidth(const std::string& jpg) {
  for (std::size_t i = 2; i + 9 < jpg.size();) {
    if (static_cast<unsigned char>(jpg[i]) != 0xFF) return 0;
    const auto marker = static_cast<unsigned char>(jpg[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(jpg[i + 2]) << 8) | static_cast<unsigned char>(jpg[i + 3]);
    if (marker == 0xC0 || marker == 0xC2)
      return (static_cast<unsigned char>(jpg[i + 7]) << 8) | static_cast<unsigned char>(jpg[i + 8]);
    i += 2 + len;
  }
  return 0;
}

// Standard output of a shell command line.
std::string commandOutput(const std::string& commandLine) {
  std::string out;
  if (FILE* p = ::popen(commandLine.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<invalid>";
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

TEST(GetCommandString, TextFormsAndErrors) {
  struct Case {
    std::optional<json> payload;
    std::string text;  // expected text, or the error
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, "payload is nil", false},
      {json::object(), "payload has no 'command' field", false},
      {json{{"command", nullptr}}, "payload has no 'command' field", false},
      {json{{"Command", "ls"}}, "payload has no 'command' field", false},
      {json{{"command", "  \t"}}, "command string is empty", false},
      {json{{"command", ""}}, "command string is empty", false},
      {json{{"command", " ls -l\n"}}, "ls -l", true},
      {json{{"command", "\u00a0uptime\u3000"}}, "uptime", true},
      {json{{"command", "echo \u00e9"}}, "echo \u00e9", true},
      {json{{"command", 42}}, "42", true},
      {json{{"command", 2.5}}, "2.5", true},
      {json{{"command", true}}, "true", true},
  };
  for (const auto& c : cases) {
    auto got = getCommandString(c.payload);
    ASSERT_EQ(got.has_value(), c.ok) << (c.payload ? c.payload->dump() : "nil");
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.text) << (c.payload ? c.payload->dump() : "nil");
  }
}

TEST(AgentUpgradeCommand, NeedsAllThreeParts) {
  const std::pair<const char*, bool> cases[] = {
      {"  sudo apt update && sudo apt install -y orvella-agent  ", true},
      {"apt install orvella-agent; apt update", true},
      {"sudo apt install -y orvella-agent", false},
      {"apt update && apt install -y other", false},
      {"APT UPDATE && apt install orvella-agent", false},
      {"apt-get update && apt-get install orvella-agent", false},
  };
  for (auto [text, upgrade] : cases) EXPECT_EQ(isAgentUpgradeCommand(text), upgrade) << text;
}

TEST(DroppedMarker, OnlyWhenBytesWereDropped) {
  EXPECT_EQ(withDroppedMarker("abc", 0), "abc");
  EXPECT_EQ(withDroppedMarker("", 0), "");
  EXPECT_EQ(withDroppedMarker("abc", 7), "abc\n[output truncated: 7 more bytes dropped]\n");
  EXPECT_EQ(withDroppedMarker("abc\n", 7), "abc\n[output truncated: 7 more bytes dropped]\n");
}

TEST(VLCArgs, DefaultsLoopAndGivenPrefixes) {
  struct Case {
    std::vector<std::string> given;
    bool loop;
    std::string target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{},
       true,
       "https://cdn/x.mp4",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--no-video-title-show", "--no-osd", "--fullscreen", "--loop", "--network-caching=5000", "--http-reconnect",
        "--repeat", "https://cdn/x.mp4"}},
      {{},
       false,
       "https://cdn/x.mp4",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--no-video-title-show", "--no-osd", "--fullscreen", "--play-and-exit", "https://cdn/x.mp4"}},
      // After a download the target is a file: no stream options.
      {{},
       true,
       "/tmp/orvella-video",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--no-video-title-show", "--no-osd", "--fullscreen", "--loop", "/tmp/orvella-video"}},
      // The scheme test is case-sensitive.
      {{},
       true,
       "HTTP://cdn/x",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--no-video-title-show", "--no-osd", "--fullscreen", "--loop", "HTTP://cdn/x"}},
      // Given by prefix: "--osd" covers "--no-osd"; "--loop" suppresses all four loop options.
      {{"--osd", "--loop"},
       true,
       "http://a/b",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title", "--osd",
        "--loop", "--no-video-title-show", "--fullscreen", "http://a/b"}},
      {{"--video-title=x", "--fullscreen=0", "--network-caching=100", "--repeat-x"},
       true,
       "http://a/b",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--video-title=x", "--fullscreen=0", "--network-caching=100", "--repeat-x", "--no-osd", "--loop",
        "--http-reconnect", "http://a/b"}},
      {{"--no-video-title-show", "--no-osd", "--play-and-exit"},
       false,
       "f.mp4",
       {"--extraintf", "rc", "--rc-host", "localhost:9999", "--snapshot-path", "/tmp", "--snapshot-prefix",
        "vlc-snapshot", "--snapshot-format", "jpg", "--quiet", "--no-qt-fs-controller", "--no-qt-privacy-ask",
        "--no-qt-error-dialogs", "--no-qt-system-tray", "--no-qt-minimal-view", "--no-qt-name-in-title",
        "--no-video-title-show", "--no-osd", "--play-and-exit", "--fullscreen", "f.mp4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buildVLCArgs(c.given, c.loop, c.target, 9999), c.want) << c.target << " loop=" << c.loop;
  // The remote-control interface listens where playback looks for it.
  const auto args = buildVLCArgs({}, false, "f.mp4", 4212);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[3], "localhost:4212");
}

TEST(VideoEnvironment, ReplacesEveryDisplayEntry) {
  EXPECT_EQ(videoEnvironment({"PATH=/bin", "DISPLAY=:1", "XDISPLAY=1", "DISPLAY=", "DISPLAY_X=2"}),
            (std::vector<std::string>{"PATH=/bin", "XDISPLAY=1", "DISPLAY_X=2", "DISPLAY=:0"}));
  EXPECT_EQ(videoEnvironment({}), (std::vector<std::string>{"DISPLAY=:0"}));
}

TEST(ScreenshotHelpers, PayloadIntegersAndBase64) {
  const json payload = {
      {"width", 640.9}, {"quality", "80"}, {"neg", -3.7}, {"huge", 1e30}, {"big", 18446744073709551615u}};
  EXPECT_EQ(payloadInteger(payload, "width", 300), 640);
  EXPECT_EQ(payloadInteger(payload, "quality", 30), 30);
  EXPECT_EQ(payloadInteger(payload, "neg", 0), -3);
  EXPECT_EQ(payloadInteger(payload, "huge", 0), INT64_MAX);
  EXPECT_EQ(payloadInteger(payload, "big", 0), INT64_MAX);
  EXPECT_EQ(payloadInteger(std::nullopt, "width", 300), 300);
  EXPECT_EQ(convertArgs("/g.png", 640, 30, "/s.jpg"),
            (std::vector<std::string>{"convert", "/g.png", "-resize", "640x", "-quality", "30", "/s.jpg"}));

  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : vectors) EXPECT_EQ(base64Encode(in), out);
  // Larger than one encoding block: the pieces must join without padding or line breaks between them.
  std::string big((3 << 20) + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string encoded = base64Encode(big);
  EXPECT_EQ(encoded.find_first_of("\n="), encoded.size() - 1);  // only the final padding
  EXPECT_EQ(base64Decode(encoded), big);
}

using ShellCommand = AgentTest;

TEST_F(ShellCommand, ResultsOfRuns) {
  auto agent = makeAgent();
  struct Case {
    const char* command;
    bool success;
    int exitCode;
    const char* out;
    const char* err;
    const char* error;
    int64_t timeout;
  };
  const Case cases[] = {
      {"echo hello", true, 0, "hello\n", "", "", 0},
      {"echo out; echo err >&2; exit 3", false, 3, "out\n", "err\n", "exit status 3", 0},
      {"kill -TERM $$", false, -1, "", "", "signal: terminated", 0},
      {"read x; echo \"[$x]\"", true, 0, "[]\n", "", "", 0},  // stdin is the null device
      // Limits far beyond the clock's range are no limit, not an instant kill.
      {"echo hello", true, 0, "hello\n", "", "", int64_t{10'000'000'000}},
      {"echo hello", true, 0, "hello\n", "", "", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    json r = runShell(*agent, shell({{"command", c.command}}, c.timeout));
    EXPECT_EQ(r["success"], c.success) << c.command;
    EXPECT_EQ(r["exitCode"], c.exitCode) << c.command;
    EXPECT_EQ(r["stdout"], c.out) << c.command;
    EXPECT_EQ(r["stderr"], c.err) << c.command;
    EXPECT_EQ(r["error"], c.error) << c.command;
    EXPECT_EQ(r["commandId"], "c-1");
    EXPECT_EQ(r["deviceId"], "pi-other");  // the command's, not the agent's
    EXPECT_TRUE(r["executedAt"].is_string());
  }

  // A number runs as the command line of that text.
  json r = runShell(*agent, shell({{"command", 42}}));
  EXPECT_EQ(r["exitCode"], 127);
  EXPECT_NE(r["stderr"].get<std::string>().find("42"), std::string::npos) << r.dump();

  // Payload errors carry only the common keys.
  for (auto [payload, error] :
       {std::pair{json(), "payload is nil"}, {json::object(), "payload has no 'command' field"}}) {
    r = runShell(*agent, shell(payload));
    EXPECT_EQ(r["error"], error);
    EXPECT_EQ(r["success"], false);
    EXPECT_FALSE(r.contains("stdout") || r.contains("stderr") || r.contains("exitCode")) << r.dump();
  }
}

TEST_F(ShellCommand, TimeoutKillsTheWholeCommandLine) {
  auto agent = makeAgent();
  const std::string pidFile = root + "/bg.pid";
  auto t0 = std::chrono::steady_clock::now();
  json r = runShell(*agent, 
      shell({{"command", "echo early; sleep 30 & echo $! > " + pidFile + "; sleep 10; echo late"}}, 1));
  const double took = secondsSince(t0);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["exitCode"], -1);
  EXPECT_EQ(r["error"], "signal: killed");
  EXPECT_EQ(r["stdout"], "early\n");  // what was written before the kill is kept
  EXPECT_LT(took, 5.0) << "the limit of 1 s was not applied";

  // The background child of the command line was ended with it.
  const int bg = std::stoi(slurp(pidFile));
  const bool gone = eventually([bg] { return goneOrZombie(bg); }, 2s);
  EXPECT_TRUE(gone) << "background process " << bg << " outlived the timeout";
  if (!gone) ::kill(bg, SIGKILL);
}

TEST_F(ShellCommand, ShutdownDoesNotCutCommandsShort) {
  Config cfg;
  cfg.DeviceID = "pi-unit";
  Context root = Context::withCancel(Context::background());
  Agent agent(cfg, Paths::under(this->root), root, "");
  std::optional<json> result;
  agent.commands().executeShellCommand(shell({{"command", "sleep 0.5; echo done"}}),
                                       [&result](CommandResult r) { result = std::move(r); });
  (void)driveLoop(agent, [] { return false; }, 100ms);
  root.cancel();
  ASSERT_TRUE(driveLoop(agent, [&result] { return result.has_value(); }));
  json r = *result;
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["stdout"], "done\n");
}

TEST_F(ShellCommand, EndOfTheAgentEndsRunningCommandLinesWithWhatTheyStarted) {
  auto agent = makeAgent();
  // A command line that is still running, and one whose shell has ended but whose background
  // child still holds the output open: both groups end.
  const std::string running = root + "/running.pid", left = root + "/left.pid";
  std::vector<std::optional<json>> results(2);
  agent->commands().executeShellCommand(
      shell({{"command", "echo started; sleep 300 & echo $! > " + running + "; wait"}}, 600),
      [&results](CommandResult r) { results[0] = std::move(r); });
  agent->commands().executeShellCommand(shell({{"command", "sleep 300 & echo $! > " + left}}, 600),
                                        [&results](CommandResult r) { results[1] = std::move(r); });
  ASSERT_TRUE(driveLoop(*agent, [&] {
    return std::filesystem::exists(running) && std::filesystem::exists(left) && !slurp(running).empty() &&
           !slurp(left).empty();
  }));
  (void)driveLoop(*agent, [] { return false; }, 200ms);
  EXPECT_FALSE(results[0] || results[1]);

  // From another thread, as the shutdown does it; the kill does not wait for the loop.
  std::thread([&] { agent->commands().endRunningCommands(); }).join();
  for (const auto& file : {running, left}) {
    const int pid = std::stoi(slurp(file));
    const bool gone = eventually([pid] { return goneOrZombie(pid); }, 2s);
    EXPECT_TRUE(gone) << file;
    if (!gone) ::kill(pid, SIGKILL);
  }
  ASSERT_TRUE(driveLoop(*agent, [&] { return results[0] && results[1]; }, 10s));
  EXPECT_EQ((*results[0])["error"], "signal: killed");
  EXPECT_EQ((*results[0])["stdout"], "started\n");
  EXPECT_EQ((*results[1])["success"], true) << results[1]->dump();  // its shell had ended by itself

  // A command that arrives afterwards starts nothing.
  json late = runShell(*agent, shell({{"command", "touch " + root + "/late"}}));
  EXPECT_EQ(late["success"], false);
  EXPECT_EQ(late["error"], "context canceled");
  EXPECT_FALSE(std::filesystem::exists(root + "/late"));
}

TEST_F(ShellCommand, OutputBeyondTheLimitIsDroppedWithAMarker) {
  auto agent = makeAgent();
  const std::size_t total = kMaxShellOutputBytes + 123457;
  json r = runShell(*agent, 
      shell({{"command", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a; echo small >&2"}}));
  ASSERT_EQ(r["success"], true) << r["error"];
  const std::string out = r["stdout"];
  const std::string marker = "\n[output truncated: 123457 more bytes dropped]\n";
  ASSERT_EQ(out.size(), kMaxShellOutputBytes + marker.size());
  EXPECT_EQ(out.substr(kMaxShellOutputBytes), marker);
  EXPECT_EQ(out.find_first_not_of('a'), kMaxShellOutputBytes);
  EXPECT_EQ(r["stderr"], "small\n");  // the other stream is unaffected
}

TEST_F(ShellCommand, UpgradeIsDivertedToTheScript) {
  auto agent = makeAgent();
  const std::string script = agent->paths().upgradeScript;
  const std::string marker = root + "/upgrade-ran";
  put(script, "#!/bin/sh\ntouch " + marker + "\necho started\necho note >&2\nexit ${UPGRADE_EXIT:-0}\n");
  ::chmod(script.c_str(), 0755);
  LogCapture log;

  json r = runShell(*agent, 
      shell({{"command", " sudo apt update && sudo apt install -y orvella-agent "}}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_EQ(r["stderr"], "note\n");
  EXPECT_EQ(r["message"],
            "Upgrade im Hintergrund gestartet (transient unit orvella-agent-upgrade-<timestamp>.service). Logs: "
            "journalctl -u 'orvella-agent-upgrade-*'");
  EXPECT_FALSE(r.contains("error"));
  // The script ran through sudo with its fixed path and nothing else.
  auto sudo = Standins::calls("sudo");
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0]["args"], json::array({script}));
  EXPECT_NE(
      log.text().find(R"(Executing shell command: "sudo apt update && sudo apt install -y orvella-agent" (len=52))"),
      std::string::npos)
      << log.text();

  put(script, "#!/bin/sh\necho broken >&2\nexit 4\n");
  r = runShell(*agent, shell({{"command", "apt update; apt install orvella-agent"}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["exitCode"], 4);
  EXPECT_EQ(r["error"], "exit status 4");
  EXPECT_EQ(r["stderr"], "broken\n");
  EXPECT_FALSE(r.contains("message"));
}

TEST_F(ShellCommand, SystemCommandOnlyLogs) {
  auto agent = makeAgent();
  LogCapture log;
  const std::pair<json, bool> cases[] = {
      {json{{"action", "reboot"}}, true}, {json{{"action", ""}}, true},  {json{{"action", 5}}, false},
      {json{{"action", nullptr}}, false}, {json{{"other", "x"}}, false}, {json(), false},
  };
  for (const auto& [payload, ok] : cases) {
    Command c = shell(payload);
    c.Type = "system";
    json r = agent->commands().executeSystemCommand(c);
    EXPECT_EQ(r["success"], ok) << payload.dump();
    if (ok) {
      EXPECT_EQ(r.size(), 4u) << r.dump();  // the common keys only
    } else {
      EXPECT_EQ(r["error"], "Invalid system command payload");
    }
  }
  EXPECT_NE(log.text().find(" Would execute system command: reboot\n"), std::string::npos) << log.text();
  EXPECT_TRUE(Standins::calls().empty());
}

using SwitchTV = AgentTest;

TEST_F(SwitchTV, SwitchesAndReportsTheFreshState) {
  auto agent = makeAgent();
  Standins::setState("cec-client", {{"power", "standby"}});
  Command c = shell({{"state", " ON "}, {"command", "touch " + root + "/never"}});
  c.Type = "switch_tv";
  auto t0 = std::chrono::steady_clock::now();
  json r = runSwitchTV(*agent, c);
  EXPECT_GE(secondsSince(t0), 2.0);  // the TV gets time to wake
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["displayPower"], true);
  EXPECT_TRUE(agent->cec().getCECPowerStatus());  // the poll also updated the cache
  EXPECT_FALSE(std::filesystem::exists(root + "/never"));
  auto cec = Standins::calls("cec-client");
  ASSERT_EQ(cec.size(), 2u);
  EXPECT_EQ(cec[0]["stdin"], "tx 10:04\n");
  EXPECT_EQ(cec[0]["args"], json::array({"-s", "-d", "1"}));
  EXPECT_EQ(cec[1]["stdin"], "pow 0\n");
  EXPECT_GE(secondsBetweenSwitchAndQuery(), 2.0);  // the wait sits between switch and query

  Standins::reset();
  Standins::setState("cec-client", {{"power", "on"}});
  c.Payload = json{{"state", "off"}};
  r = runSwitchTV(*agent, c);
  const double gap = secondsBetweenSwitchAndQuery();
  EXPECT_GE(gap, 0.0);  // two calls: the switch, then the query
  EXPECT_LT(gap, 2.0);  // no wake-up wait when switching off
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["displayPower"], false);
  EXPECT_EQ(Standins::calls("cec-client").at(0)["stdin"], "standby 0\n");
}

TEST_F(SwitchTV, FailingPipelineAndInvalidStates) {
  auto agent = makeAgent();
  Standins::setState("cec-client", {{"noAdapter", true}});
  Command c = shell({{"state", "on"}});
  c.Type = "switch_tv";
  json r = runSwitchTV(*agent, c);
  const double gap = secondsBetweenSwitchAndQuery();
  EXPECT_GE(gap, 0.0);  // two calls: the switch, then the query
  EXPECT_LT(gap, 2.0);  // no wake-up wait after a failure
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["exitCode"], 1);
  EXPECT_EQ(r["error"], "exit status 1");
  EXPECT_EQ(r["displayPower"], false);
  EXPECT_EQ(r["stdout"], "autodetect FAILED\n");

  Standins::reset();
  for (const json& payload : {json{{"state", "standby"}}, json{{"state", true}}, json::object(), json()}) {
    c.Payload = payload.is_null() ? std::nullopt : std::optional<json>(payload);
    r = runSwitchTV(*agent, c);
    EXPECT_EQ(r["error"], "Invalid or missing 'state' for switch_tv (expected 'on' or 'off')") << payload.dump();
    EXPECT_EQ(r["success"], false);
    EXPECT_FALSE(r.contains("displayPower"));
  }
  EXPECT_TRUE(Standins::calls().empty());
}

using Screenshot = AgentTest;

namespace {

// The screen-grab stand-in at the agent's path for the tool, and the directory the grabs go to.
void installGrabber(const Paths& paths) {
  std::filesystem::create_directories(std::filesystem::path(paths.sceneclip).parent_path());
  std::filesystem::create_symlink(std::string(ORVELLA_SOURCE_DIR) + "/tests/standins/sceneclip", paths.sceneclip);
  std::filesystem::create_directories(paths.tmpDir);
}

}  // namespace

TEST_F(Screenshot, GrabScaleAndEncode) {
  auto agent = makeAgent();
  installGrabber(agent->paths());
  const std::string grab = agent->paths().tmpDir + "/pi-unit-screenshot-grab.png";
  const std::string small = agent->paths().tmpDir + "/pi-unit-screenshot-small.jpg";

  Command c;
  c.CommandID = "s1";
  c.Type = "screenshot";
  struct Case {
    std::optional<json> payload;
    int width;
    const char* quality;  // as ImageMagick estimates it from the JPEG's tables
  };
  for (const auto& [payload, width, quality] : {Case{std::nullopt, 300, "30"}, Case{json{{"width", 640.9}}, 640, "30"},
                                                Case{json{{"width", "640"}, {"quality", 90.7}}, 300, "90"}}) {
    c.Payload = payload;
    json r = agent->commands().executeScreenshot(c);
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(r["mimeType"], "image/jpeg");
    const std::string image = base64Decode(r["image"]);
    EXPECT_EQ(image, slurp(small));
    EXPECT_EQ(jpegWidth(image), width) << (payload ? payload->dump() : "no payload");
    EXPECT_EQ(commandOutput("identify -format %Q '" + small + "'"), quality)
        << (payload ? payload->dump() : "no payload");
  }
  auto calls = Standins::calls("sceneclip");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["args"], json::array({"--screenshot", "-d", agent->paths().drmCard, "-o", grab}));
  EXPECT_EQ(Standins::calls("sudo").at(0)["args"].at(0), agent->paths().sceneclip);

  // What convert cannot read is sent as grabbed.
  put(root + "/garbage.png", "not a picture");
  Standins::setState("sceneclip", {{"png", root + "/garbage.png"}});
  c.Payload.reset();
  json r = agent->commands().executeScreenshot(c);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["image"], base64Encode("not a picture"));
  EXPECT_EQ(r["mimeType"], "image/jpeg");
}

TEST_F(Screenshot, GrabFailures) {
  auto agent = makeAgent();
  installGrabber(agent->paths());
  const std::string grab = agent->paths().tmpDir + "/pi-unit-screenshot-grab.png";
  const std::string what = "sudo " + agent->paths().sceneclip + " -d " + agent->paths().drmCard + " -o " + grab;
  Command c;
  c.Type = "screenshot";
  struct Case {
    json state;
    std::string error;
  };
  const Case cases[] = {
      {{{"fail", "  no DRM master\n"}, {"exit", 3}},
       "Screenshot failed: " + what + ": exit status 3 (stderr: no DRM master)"},
      {{{"fail", " \n"}}, "Screenshot failed: " + what + ": exit status 1"},
      {{{"noOutput", true}}, "Screenshot failed: sceneclip did not produce output"},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove(grab);
    Standins::setState("sceneclip", tc.state);
    json r = agent->commands().executeScreenshot(c);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], tc.error);
    EXPECT_FALSE(r.contains("image"));
  }

  // Something is at the grab path that neither convert nor the fallback can read.
  std::filesystem::remove(grab);
  std::filesystem::create_directory(grab);
  Standins::setState("sceneclip", {{"noOutput", true}});
  json r = agent->commands().executeScreenshot(c);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "Failed to read screenshot: read " + grab + ": is a directory");
}

// The grab tool's word for a frame buffer it may not take becomes a code the preview decides on.
TEST_F(Screenshot, AFrameBufferOutOfReachCarriesItsCode) {
  auto agent = makeAgent();
  installGrabber(agent->paths());
  const std::string grab = agent->paths().tmpDir + "/g.png";
  const struct {
    const char* stderrText;
    bool coded;
  } cases[] = {
      {"drmPrimeHandleToFD failed: Permission denied", true},
      {"no DRM master", false},
  };
  for (const auto& tc : cases) {
    Standins::setState("sceneclip", {{"fail", tc.stderrText}});
    Status st = agent->screen().runGrabberScreenshot(grab);
    ASSERT_FALSE(st) << tc.stderrText;
    EXPECT_NE(st.error().text().find(tc.stderrText), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().is(ScreenErrc::NoFrameBufferAccess), tc.coded) << tc.stderrText;
  }
}

TEST_F(Screenshot, OneGrabAtATime) {
  auto agent = makeAgent();
  std::filesystem::create_directories(std::filesystem::path(agent->paths().sceneclip).parent_path());
  // A grab tool that fails when another grab is still running.
  put(agent->paths().sceneclip, "#!/bin/sh\nset -e\nmkdir " + root +
                                    "/busy || { echo concurrent grab >&2; exit 9; }\nsleep 0.2\n"
                                    "touch \"$5\"\nrmdir " +
                                    root + "/busy\n");
  ::chmod(agent->paths().sceneclip.c_str(), 0755);
  std::vector<std::future<Status>> grabs;
  for (int i = 0; i < 4; ++i)
    grabs.push_back(std::async(
        std::launch::async, [&, i] { return agent->screen().runGrabberScreenshot(root + "/g" + std::to_string(i)); }));
  for (auto& g : grabs) {
    Status st = g.get();
    EXPECT_TRUE(st) << st.error().text();
  }
}
