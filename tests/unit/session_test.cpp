#include "session.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent.hpp"
#include "commands.hpp"
#include "config_store.hpp"
#include "test_util.hpp"
#include "envelope.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

TEST(RunLoop, BackOffSequence) {
  std::chrono::nanoseconds d = 5s;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = nextReconnectDelay(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(nextReconnectDelay(std::chrono::nanoseconds(29999999999)), std::chrono::nanoseconds(59999999998));
  EXPECT_EQ(nextReconnectDelay(30s), 60s);
}

TEST(Bootstrap, ResponseRules) {
  struct Case {
    const char* body;
    bool ok;
    bool registered;
    bool pending;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {R"({"success":true,"data":{"registered":true}})", true, true, false, "", ""},
      {R"({"Success":true,"DATA":{"registered":false,"requestPending":true,"requestId":"r1"}})", true, false, true,
       "r1", ""},
      {R"({"success":false,"error":"device blocked"})", false, false, false, "", "bootstrap error: device blocked"},
      {R"({"success":true,"data":null})", false, false, false, "", "bootstrap failed"},
      {R"({"success":true})", false, false, false, "", "bootstrap failed"},
      {R"({"success":"yes"})", false, false, false, "", nullptr},
      {" <html>oops</html> ", false, false, false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseBootstrapResponse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->registered, c.registered) << c.body;
      EXPECT_EQ(r->pending, c.pending) << c.body;
      EXPECT_EQ(r->requestID, c.id) << c.body;
    } else if (c.error) {
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    } else {
      // Decoding failures name the cause and show the trimmed body.
      const std::string text = r.error().text();
      EXPECT_EQ(text.rfind("bootstrap parse: ", 0), 0u) << text;
      EXPECT_EQ(text.back(), ')') << text;
      EXPECT_NE(r.error().cause(), nullptr);
    }
  }
  auto html = parseBootstrapResponse(" <html>oops</html> ");
  EXPECT_NE(html.error().text().find("(<html>oops</html>)"), std::string::npos) << html.error().text();
}

TEST(Register, DataObjectAndHardwareFacts) {
  orvella::testing::TempRoot dir("orvella-register-test");
  Paths paths = Paths::under(dir.path());
  orvella::testing::put(paths.cpuinfoFile,
                        "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                        "processor\t: 1\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
                        "Hardware\t: BCM2835\nSerial\t\t: 10000000abcdef12\nModel\t\t: Raspberry Pi 3\n");
  orvella::testing::put(paths.meminfoFile, "MemTotal:         948280 kB\nMemFree:          100000 kB\n");
  orvella::testing::put(paths.osReleaseFile, "PRETTY_NAME=\"Raspbian GNU/Linux 12\"\nID=raspbian\nID_LIKE=debian\n");

  HardwareFacts hw = readHardwareFacts(paths);
  ASSERT_TRUE(hw.cores);
  EXPECT_EQ(*hw.cores, 2);
  EXPECT_EQ(hw.cpu, "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ(hw.ramMiB, 926);
  EXPECT_EQ(hw.platform, "raspbian");

  Config cfg;
  cfg.Display = 2;
  cfg.DisplayName = "Lobby";
  cfg.SoftwareVersion = "1.0.46";
  json data = buildRegisterData("pi-abc", cfg, "10.0.0.7", hw, VPNStatus{}, true);
  EXPECT_EQ(encodeJSON(data),
            R"j({"deviceId":"pi-abc","display":2,"displayName":"Lobby","hardware":{"cores":2,"cpu":"ARMv7 )j"
            R"j(Processor rev 4 (v7l)","model":"raspbian","ram":926,"serialNumber":"abc"},"ipAddress":"10.0.0.7",)j"
            R"j("metadata":{"tpm":{"exists":true},"vpn":{"connected":false}},"softwareVersion":"1.0.46"})j");

  // No processors, no memory, no platform: only the serial number stays.
  json bare = buildRegisterData("pi-abc", cfg, "", HardwareFacts{}, VPNStatus{true, "100.64.0.3"}, false);
  EXPECT_EQ(encodeJSON(bare["hardware"]), R"({"serialNumber":"abc"})");
  EXPECT_EQ(encodeJSON(bare["metadata"]["vpn"]), R"({"connected":true,"ip":"100.64.0.3"})");
}

TEST(MessageLoop, PreviewSignalDecoding) {
  struct Case {
    const char* type;
    const char* data;
    bool ok;
  };
  const Case cases[] = {
      {"preview_answer", R"({"sdp":"v=0","sdpType":"answer"})", true},
      {"preview_answer", "null", true},
      {"preview_answer", R"({"sdp":5})", false},
      {"preview_answer", R"({"sdpType":true})", false},
      {"preview_answer", "", false},
      {"preview_answer", "[1]", false},
      {"preview_ice", R"({"candidate":{"candidate":"a=1","sdpMid":"0"}})", true},
      {"preview_ice", R"({"candidate":17})", true},
      {"preview_ice", "{}", true},
      {"preview_ice", R"("text")", false},
  };
  for (const auto& c : cases) {
    auto r = decodePreviewSignal(c.type, c.data);
    EXPECT_EQ(r.has_value(), c.ok) << c.type << " " << c.data << (r ? "" : " -> " + r.error().text());
  }
  EXPECT_EQ(decodePreviewSignal("preview_answer", "").error().text(), "unexpected end of JSON input");
}

namespace {

// Plays the gateway's side of one connection: hands out queued frames and records what the agent
// did with the connection.
class ScriptedConnection : public WebSocketConnection {
 public:
  std::vector<Result<std::string>> frames;
  std::vector<std::string> written;
  std::vector<std::optional<Clock::time_point>> deadlines;
  int closed = 0;
  int flushedBeforeClose = 0;

  Status send(OutgoingFrame frame) override {
    written.push_back(std::move(frame.text));
    return ok();
  }
  void whenWritten(std::function<void(bool)> done) override { done(true); }
  Result<std::string> readMessage() override {
    if (frames.empty()) return fail("i/o timeout");
    auto next = frames.front();
    frames.erase(frames.begin());
    return next;
  }
  void setReadDeadline(std::optional<Clock::time_point> deadline) override { deadlines.push_back(deadline); }
  bool flush(Clock::duration) override { return true; }
  void close() override { ++closed; }
  // Writes what was handed over, then closes.
  void closeWhenWritten(Clock::duration) override {
    if (closed == 0) ++flushedBeforeClose;
    ++closed;
  }
  void receive(std::function<void(Result<std::string>)>) override {}
};

}  // namespace

TEST(Connection, SendCloseAndDisconnect) {
  Agent agent(Config{}, Paths::under("/nonexistent"), Context::background(), "");
  auto sent = agent.session().sendMessage(newMessage("pong"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "not connected");
  EXPECT_EQ(agent.session().waitForReady().error().text(), "not connected");

  auto conn = std::make_shared<ScriptedConnection>();
  agent.session().setConnection(conn);
  agent.session().setConnected(true);
  ASSERT_TRUE(agent.session().sendMessage(newMessage("pong")));
  ASSERT_EQ(conn->written.size(), 1u);
  EXPECT_EQ(conn->written[0].rfind("{\"type\":\"pong\",\"timestamp\":\"", 0), 0u);

  // closeConnection leaves connected alone; a second call finds nothing to close.
  agent.session().closeConnection();
  agent.session().closeConnection();
  EXPECT_EQ(conn->closed, 1);
  EXPECT_EQ(conn->flushedBeforeClose, 1) << "what was handed over is written before the close";
  EXPECT_TRUE(agent.session().isConnected());
  EXPECT_EQ(agent.session().sendMessage(newMessage("pong")).error().text(), "not connected");
  agent.session().disconnect();
  EXPECT_FALSE(agent.session().isConnected());
}

TEST(Connection, WaitForReadyOutcomes) {
  struct Case {
    const char* frame;  // nullptr: the read fails
    const char* error;  // nullptr: success
    bool registered;
    bool pending;
    const char* requestID;
  };
  const Case cases[] = {
      {R"({"type":"ready"})", nullptr, true, false, ""},
      {R"({"type":"ready","data":{"registered":false,"requestPending":true,"requestId":"r1"}})", nullptr, false, true,
       "r1"},
      {R"({"type":"ready","data":{"requestPending":true}})", nullptr, true, true, ""},
      {R"({"type":"ready","data":{"registered":"no","requestPending":true}})", nullptr, true, false, ""},
      {R"({"type":"ready","data":null})", nullptr, true, false, ""},
      {R"({"type":"error","error":" DEVICE_NOT_REGISTERED\n"})", "device not registered (server)", false, false, ""},
      {R"({"type":"error","error":"device_not_registered"})", "expected 'ready' message, got 'error'", false, false,
       ""},
      {R"({"type":"ping"})", "expected 'ready' message, got 'ping'", false, false, ""},
      {R"({"type":7})", "failed to parse ready signal: ", false, false, ""},
      {nullptr, "failed to receive ready signal: i/o timeout", false, false, ""},
  };
  for (const auto& c : cases) {
    Agent agent(Config{}, Paths::under("/nonexistent"), Context::background(), "");
    // Left over from an earlier connection: a "ready" resets all three.
    auto earlier = std::make_shared<ScriptedConnection>();
    earlier->frames.push_back(
        R"({"type":"ready","data":{"registered":false,"requestPending":true,"requestId":"old"}})");
    agent.session().setConnection(earlier);
    ASSERT_TRUE(agent.session().waitForReady());
    ASSERT_EQ(agent.session().serverRegistration().requestID, "old");
    auto conn = std::make_shared<ScriptedConnection>();
    if (c.frame) conn->frames.push_back(std::string(c.frame));
    agent.session().setConnection(conn);
    const auto before = Clock::now();
    auto st = agent.session().waitForReady();
    if (c.error) {
      ASSERT_FALSE(st) << c.frame;
      EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
    } else {
      ASSERT_TRUE(st) << c.frame << ": " << st.error().text();
      const RegistrationState server = agent.session().serverRegistration();
      EXPECT_EQ(server.registered, c.registered) << c.frame;
      EXPECT_EQ(server.pending, c.pending) << c.frame;
      EXPECT_EQ(server.requestID, c.requestID) << c.frame;
    }
    // A 5 s read deadline, cleared again on every path; the connection stays open.
    ASSERT_EQ(conn->deadlines.size(), 2u);
    ASSERT_TRUE(conn->deadlines[0]);
    EXPECT_GE(*conn->deadlines[0] - before, 5s);
    EXPECT_LT(*conn->deadlines[0] - before, 6s);
    EXPECT_FALSE(conn->deadlines[1]);
    EXPECT_EQ(conn->closed, 0);
    EXPECT_NE(agent.session().connection(), nullptr);
  }
}

namespace {

// The session's neighbours, recording what the session asked of them.
struct FakeNeighbours : CertificateEnroller,
                        VpnControl,
                        PlaybackReportFlusher,
                        PlaylistSyncer,
                        CommandExecutor,
                        HeartbeatRunner,
                        PreviewSignals {
  std::mutex m;
  std::vector<std::string> previewCalls;  // "answer <sdp>" or "ice <candidate as JSON>"
  std::condition_variable cv;
  std::vector<std::string> executed;
  std::vector<std::pair<std::string, std::string>> rejected;

  Status requestCertificate() override { return fail("no enrollment here"); }
  Status ensureVPNProvisioned() override { return ok(); }
  VPNStatus getTailscaleStatus() override { return {}; }
  Status leaveVPN() override { return ok(); }
  void tryFlushPlaybackLogs() override {}
  void syncPlaylistAndPlay(const Context&) override {}
  void executeCommand(const Command& cmd, const Context&) override {
    std::lock_guard lk(m);
    executed.push_back(cmd.CommandID);
    cv.notify_all();
  }
  void rejectCommand(const Command& cmd, const std::string& error) override {
    std::lock_guard lk(m);
    rejected.emplace_back(cmd.CommandID, error);
  }
  void OnPreviewAnswer(const std::string& sdp) override { previewCalls.push_back("answer " + sdp); }
  void OnPreviewICE(const ordered_json& candidate) override { previewCalls.push_back("ice " + encodeJSON(candidate)); }
  void startHeartbeatLoop(const Context&, const Context&) override {}
  bool awaitHeartbeatLoopEnd(Clock::duration) override { return true; }
};

// A session with recording neighbours on a scripted connection.
struct SessionUnderTest {
  const Paths paths = Paths::under("/nonexistent");
  ConfigStore config{Config{}, paths, ""};
  FakeNeighbours n;
  boost::asio::io_context loop;
  GatewaySession session{loop, config, paths, n, n, n, n, n, n, n};
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();

  SessionUnderTest() { session.setConnection(conn); }
};

Message commandMessage(const std::string& id) {
  Message msg = newMessage("command");
  msg.MessageID = "m-" + id;
  msg.Data = R"({"commandId":")" + id + R"(","type":"shell","payload":{"command":"true"}})";
  return msg;
}

}  // namespace

TEST(MessageLoop, CommandIsAcknowledgedThenRunInATaskOfItsOwn) {
  SessionUnderTest t;
  auto& [paths, config, n, loop, session, conn] = t;
  session.handleMessage(commandMessage("c1"), Context::background());
  std::unique_lock lk(n.m);
  ASSERT_TRUE(n.cv.wait_for(lk, 5s, [&] { return !n.executed.empty(); }));
  EXPECT_EQ(n.executed, std::vector<std::string>{"c1"});
  EXPECT_TRUE(n.rejected.empty());
  ASSERT_EQ(conn->written.size(), 1u);
  auto ack = decodeMessage(conn->written[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Type, "ack");
  EXPECT_EQ(ack->MessageID, "m-c1");
  EXPECT_TRUE(ack->Success);
}

TEST(MessageLoop, PreviewAnswersAndCandidatesGoToThePreview) {
  SessionUnderTest t;
  auto& [paths, config, n, loop, session, conn] = t;
  const std::pair<std::string, std::string> messages[] = {
      {"preview_answer", R"({"sdp":"v=0\r\n","sdpType":"answer"})"},
      {"preview_ice", R"({"candidate":{"candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host","sdpMLineIndex":0}})"},
      {"preview_ice", R"({"candidate":"{\"candidate\":\"candidate:2\"}"})"},
      {"preview_ice", R"({})"},
      {"preview_answer", R"({"sdp":5})"},  // does not decode: logged, not forwarded
  };
  for (const auto& [type, data] : messages) {
    Message msg = newMessage(type);
    msg.Data = data;
    session.handleMessage(msg, Context::background());
  }
  EXPECT_EQ(n.previewCalls,
            (std::vector<std::string>{"answer v=0\r\n",
                                      R"(ice {"candidate":"candidate:1 1 UDP 1 10.0.0.1 5000 typ host","sdpMLineIndex":0})",
                                      R"(ice "{\"candidate\":\"candidate:2\"}")", "ice null"}));
  EXPECT_TRUE(conn->written.empty());
}

TEST(MessageLoop, ConfigurationAnswersKeepTheOrderOfTheMessages) {
  // The first update fails in its task (no payload), the second already while decoding, on the
  // loop: its answer still comes second.
  SessionUnderTest t;
  auto& [paths, config, n, loop, session, conn] = t;
  Message first = newMessage("update_config");
  first.Data = "null";
  Message second = newMessage("update_config");
  second.Data = "[1]";
  session.handleMessage(first, Context::background());
  session.handleMessage(second, Context::background());
  const auto deadline = Clock::now() + 5s;
  // The answers are posted to the loop from the task: run it here until both are out.
  while (conn->written.size() < 2 && Clock::now() < deadline) {
    if (loop.run_one_for(100ms) == 0) {
      loop.restart();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(conn->written.size(), 2u);
  std::vector<std::string> errors;
  for (const auto& frame : conn->written) {
    auto msg = decodeMessage(frame);
    ASSERT_TRUE(msg) << frame;
    EXPECT_EQ(msg->Type, "update_config_result");
    EXPECT_FALSE(msg->Success);
    errors.push_back(msg->Error);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "payload is nil",
                        "json: cannot unmarshal array into Go value of type map[string]interface {}"}));
}

TEST(MessageLoop, CommandNeedsNoThreadOfItsOwn) {
  // In a child process that may not create another thread, a command still starts: it is
  // acknowledged and handed to the commands on the loop's thread, with no thread created for it.
  SKIP_UNLESS_THREADS_CAN_RUN_OUT();
  const int status = exitStatusInChild([] {
    SessionUnderTest t;
    auto& [paths, config, n, loop, session, conn] = t;
    if (!becomeNobodyWithThreadLimit(1)) return 10;
    session.handleMessage(commandMessage("c2"), Context::background());
    if (n.executed != std::vector<std::string>{"c2"}) return 11;
    if (!n.rejected.empty()) return 12;
    if (conn->written.size() != 1 || conn->written[0].find(R"("type":"ack")") == std::string::npos) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10 no user switch, 11 not started, 12 rejected, 14 no ack";
}

TEST(Commands, RejectedCommandResultCarriesTheError) {
  // Results are handed to the sender from the blocking pool.
  struct Sent : MessageSender {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Message> messages;
    Status sendMessage(const Message& msg) override {
      std::lock_guard lk(m);
      messages.push_back(msg);
      cv.notify_all();
      return ok();
    }
  } sender;
  struct Unused : MediaControl, TvPower, VpnControl, ScreenGrabber, PreviewControl {
    json executeStartPreview(const Command&, int, int) override { return json::object(); }
    json executeStopPreview(const Command&) override { return json::object(); }
    void stopAllMedia(const Context&) override {}
    std::string getListPlaying() override { return ""; }
    bool refreshCECPowerStatus() override { return false; }
    bool getCECPowerStatus() const override { return false; }
    Status ensureVPNProvisioned() override { return ok(); }
    VPNStatus getTailscaleStatus() override { return {}; }
    Status leaveVPN() override { return ok(); }
    Status runGrabberScreenshot(const std::string&) override { return ok(); }
  } unused;
  const Paths paths = Paths::under("/nonexistent");
  boost::asio::io_context loop;
  Commands commands(loop, paths, "pi-unit", sender, unused, unused, unused, unused, unused);
  Command cmd;
  cmd.CommandID = "c3";
  cmd.DeviceID = "pi-unit";
  cmd.Type = "shell";
  commands.rejectCommand(cmd, "failed to start task command: resource temporarily unavailable");
  std::unique_lock lk(sender.m);
  ASSERT_TRUE(sender.cv.wait_for(lk, 5s, [&] { return !sender.messages.empty(); }));
  ASSERT_EQ(sender.messages.size(), 1u);
  EXPECT_EQ(sender.messages[0].Type, "command_result");
  const json data = json::parse(sender.messages[0].Data);
  EXPECT_EQ(data["commandId"], "c3");
  EXPECT_EQ(data["deviceId"], "pi-unit");
  EXPECT_EQ(data["success"], false);
  EXPECT_EQ(data["error"], "failed to start task command: resource temporarily unavailable");
  EXPECT_TRUE(data.contains("executedAt"));
}
