#include "heartbeat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fileutil.hpp"
#include "support/timetext.hpp"
#include "test_util.hpp"
#include "envelope.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

TEST(Metrics, CPUShareOfTheWindowIsClamped) {
  struct Case {
    const char* name;
    CPUTimes before, after;
    double percent;
  };
  const Case cases[] = {
      {"quarter busy", {100, 1000}, {125, 1100}, 25},
      {"all busy", {100, 1000}, {200, 1100}, 100},
      {"busy did not grow", {100, 1000}, {100, 1100}, 0},
      {"busy fell (counter reset)", {100, 1000}, {50, 1100}, 0},
      {"total did not grow", {100, 1000}, {110, 1000}, 100},
      {"busy grew more than total", {100, 1000}, {300, 1100}, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuUsagePercent(c.before, c.after), c.percent) << c.name;
}

TEST(Metrics, ProcStatAggregateLineAndBootTime) {
  // user nice system idle iowait irq softirq steal guest guest_nice: guest time is already inside
  // user and nice, so it is not counted again.
  const std::string stat =
      "cpu  100 20 30 400 50 6 7 8 900 900\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n"
      "intr 12345\n"
      "btime 1765800000\n";
  auto cpu = parseProcStatCPU(stat);
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->busy, 100 + 20 + 30 + 6 + 7 + 8);
  EXPECT_DOUBLE_EQ(cpu->total, 100 + 20 + 30 + 6 + 7 + 8 + 400 + 50);
  EXPECT_EQ(parseBootTime(stat), std::optional<uint64_t>(1765800000));

  // An old kernel's four-value line still reads; garbage does not.
  auto old = parseProcStatCPU("cpu 10 0 10 80\n");
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->total, 100);
  EXPECT_FALSE(parseProcStatCPU("cpu 10 x 10 80\n"));
  EXPECT_FALSE(parseProcStatCPU("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parseBootTime("cpu 1 2 3 4\n"));
}

TEST(Metrics, MemoryAndDiskFormulas) {
  struct MemCase {
    const char* name;
    const char* meminfo;
    double percent;
  };
  const MemCase mem[] = {
      {"with SReclaimable",
       "MemTotal:        1000 kB\nMemFree:          200 kB\nMemAvailable:     600 kB\nBuffers:           50 kB\n"
       "Cached:           150 kB\nSReclaimable:      100 kB\n",
       50},
      {"without SReclaimable",
       "MemTotal:        1000 kB\nMemFree:          200 kB\nBuffers:           50 kB\nCached:           150 kB\n", 60},
      {"no MemTotal", "MemFree: 200 kB\n", 0},
      {"MemTotal zero", "MemTotal: 0 kB\n", 0},
  };
  for (const auto& c : mem) EXPECT_DOUBLE_EQ(memoryUsagePercent(c.meminfo), c.percent) << c.name;

  // 1000 blocks, 400 free, 300 of them available to users: 600 used of 900 usable.
  EXPECT_DOUBLE_EQ(diskUsagePercent(1000, 400, 300, 4096), 600.0 / 900.0 * 100);
  EXPECT_DOUBLE_EQ(diskUsagePercent(1000, 0, 0, 4096), 100);
  EXPECT_DOUBLE_EQ(diskUsagePercent(0, 0, 0, 4096), 0);
}

TEST(HeartbeatJSON, FieldOrderAndOmissions) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000) + 250ms);
  const std::string ts = formatRFC3339Nano(when);

  Heartbeat bare;
  bare.DeviceID = "pi-1";
  bare.Timestamp = when;
  bare.Metrics = Metrics{};
  EXPECT_EQ(encodeHeartbeat(bare),
            R"({"deviceId":"pi-1","status":"online","timestamp":")" + ts + R"(","metrics":{},"display":0})");

  Heartbeat full = bare;
  full.Metrics = Metrics{12.5, 40, 0, 3600};  // zero disk usage is left out
  full.ListPlaying = "image";
  full.Display = 2;
  full.Metadata["vpn"] = json{{"connected", true}, {"ip", "100.64.0.7"}};
  full.Metadata["tpm"] = json{{"exists", false}};
  full.Metadata["displayPower"] = true;
  full.Metadata["packages"] =
      json{{"lte", json{{"installed", false}}}, {"agent", json{{"installed", true}, {"version", "1.0.46"}}}};
  EXPECT_EQ(encodeHeartbeat(full), R"({"deviceId":"pi-1","status":"online","timestamp":")" + ts +
                                       R"(","metrics":{"cpuUsage":12.5,"memoryUsage":40,"uptime":3600},)"
                                       R"("listPlaying":"image","display":2,"metadata":{"displayPower":true,)"
                                       R"("packages":{"agent":{"installed":true,"version":"1.0.46"},)"
                                       R"("lte":{"installed":false}},"tpm":{"exists":false},)"
                                       R"("vpn":{"connected":true,"ip":"100.64.0.7"}}})");

  EXPECT_EQ(encodeListPlaying("pi-1", ""), R"({"deviceId":"pi-1","listPlaying":""})");
}

TEST(Packages, EntryFromOneQuery) {
  struct Case {
    bool exitedZero;
    const char* output;
    const char* entry;
  };
  const Case cases[] = {
      {true, "1.0.46", R"({"installed":true,"version":"1.0.46"})"},
      {true, " 2:1.4-3+deb12u1\n", R"({"installed":true,"version":"2:1.4-3+deb12u1"})"},
      {true, "", R"({"installed":false})"},  // known to the database, not installed
      {true, " \n", R"({"installed":false})"},
      {false, "", R"({"installed":false})"},  // unknown package
      {false, "1.0", R"({"installed":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(packageEntry(c.exitedZero, c.output)), c.entry) << c.output;
}

// The heartbeat's neighbours, recording what it sent and asked.
struct Neighbours : GatewayLink, MediaControl, TvPower, VpnStatusSource {
  std::mutex m;
  bool live = true;
  std::string playing;
  std::optional<Error> sendError;  // every send fails with it
  std::vector<Message> sent;
  std::vector<bool> connectedSets;

  Status sendMessage(const Message& msg) override {
    std::lock_guard lk(m);
    if (sendError) return tl::unexpected(*sendError);
    sent.push_back(msg);
    return ok();
  }
  bool hasLiveConnection() const override { return live; }
  void setConnected(bool value) override {
    std::lock_guard lk(m);
    connectedSets.push_back(value);
  }
  void stopAllMedia(const Context&) override {}
  std::string getListPlaying() override {
    std::lock_guard lk(m);
    return playing;
  }
  bool refreshCECPowerStatus() override { return true; }
  bool getCECPowerStatus() const override { return true; }
  VPNStatus getTailscaleStatus() override { return {}; }
  PlayerHealth playerHealth() override {
    std::lock_guard lk(m);
    return health;
  }
  PlayerHealth health;

  std::vector<std::string> types() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& msg : sent) out.push_back(msg.Type);
    return out;
  }
};

// A heartbeat on a temporary root with a package query stand-in first on PATH; the stand-in
// counts its runs and knows two of the four packages.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(root / "bin/dpkg-query",
        "#!/bin/sh\n"
        "echo run >> \"$(dirname \"$0\")/runs\"\n"
        "case \"$3\" in\n"
        "  orvella-agent) printf '1.0.46' ;;\n"
        "  kadrel) printf ' 3.2.1\\n' ;;\n"
        "  *) echo \"dpkg-query: no packages found matching $3\" >&2; exit 1 ;;\n"
        "esac\n");
    ::chmod((root / "bin/dpkg-query").c_str(), 0755);
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (root / "bin:" + oldPath_).c_str(), 1);
    put(paths.dpkgStatusFile, "Package: orvella-agent\n");
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  std::size_t queryRuns() {
    const std::string runs = slurp(root / "bin/runs");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  TempRoot root;
  const Paths paths = Paths::under(root.path());
  ConfigStore config{Config{}, paths, ""};
  Neighbours n;
  ShutdownFlag shutdown;
  boost::asio::io_context loop;
  LoopThread loopThread{loop};
  HeartbeatReporter hb{loop, config, paths, "pi-1", n, n, n, n, shutdown};

 private:
  std::string oldPath_;
};

TEST_F(HeartbeatTest, PackagesAskedOncePerStateOfTheDatabase) {
  const std::string expected = R"({"agent":{"installed":true,"version":"1.0.46"},"brenthal":{"installed":false},)"
                               R"("kadrel":{"installed":true,"version":"3.2.1"},"lte":{"installed":false}})";
  EXPECT_EQ(encodeJSON(hb.getInstalledPackageVersions()), expected);
  EXPECT_EQ(queryRuns(), 4u);
  EXPECT_EQ(encodeJSON(hb.getInstalledPackageVersions()), expected);
  EXPECT_EQ(queryRuns(), 4u) << "the database did not change";

  // A change of the database (as dpkg writes it: a new file) asks again.
  put(paths.dpkgStatusFile + ".new", "Package: orvella-agent\nPackage: kadrel\n");
  ASSERT_EQ(::rename((paths.dpkgStatusFile + ".new").c_str(), paths.dpkgStatusFile.c_str()), 0);
  EXPECT_EQ(encodeJSON(hb.getInstalledPackageVersions()), expected);
  EXPECT_EQ(queryRuns(), 8u);

  // Without a status file to watch, every heartbeat asks.
  ASSERT_EQ(::unlink(paths.dpkgStatusFile.c_str()), 0);
  (void)hb.getInstalledPackageVersions();
  (void)hb.getInstalledPackageVersions();
  EXPECT_EQ(queryRuns(), 16u);
}

TEST_F(HeartbeatTest, PlayingStateChangesAreReportedOnceAndNotWhileShuttingDown) {
  struct Step {
    const char* playing;
    bool shuttingDown;
    std::vector<std::string> types;  // messages the heartbeat sends
  };
  const Step steps[] = {
      {"", false, {"heartbeat"}},  // as at start: nothing changed
      {"image", false, {"listPlaying", "heartbeat"}},
      {"image", false, {"heartbeat"}},
      {"", false, {"listPlaying", "heartbeat"}},
      {"video", true, {"heartbeat"}},
  };
  for (const auto& s : steps) {
    {
      std::lock_guard lk(n.m);
      n.playing = s.playing;
      n.sent.clear();
    }
    shutdown.setShuttingDown(s.shuttingDown);
    ASSERT_TRUE(hb.sendHeartbeat());
    EXPECT_EQ(n.types(), s.types) << s.playing;
    EXPECT_EQ(hb.lastListPlaying(), s.playing);
    if (s.types.size() == 2) {
      EXPECT_EQ(n.sent[0].Data, encodeListPlaying("pi-1", s.playing));
      EXPECT_TRUE(n.sent[0].MessageID.empty());
    }
    const json data = json::parse(n.sent.back().Data);
    EXPECT_EQ(data.contains("listPlaying"), *s.playing != '\0');
    EXPECT_EQ(data["metadata"]["displayPower"], true);
    EXPECT_EQ(data["metadata"]["vpn"], json({{"connected", false}}));
    EXPECT_EQ(data["metadata"]["tpm"], json({{"exists", false}}));
  }
}

TEST_F(HeartbeatTest, FailuresNameTheirCauseAndOnlyClosedConnectionsClearTheFlag) {
  n.live = false;
  auto st = hb.sendHeartbeat();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not connected");
  EXPECT_TRUE(n.sent.empty());
  EXPECT_EQ(queryRuns(), 0u) << "nothing is measured without a connection";

  n.live = true;
  struct Case {
    const char* error;
    bool closed;  // the connection reports itself closed
    std::vector<bool> connectedSets;
  };
  const Case cases[] = {
      {"use of closed network connection", true, {false}},
      {"websocket: close sent", true, {false}},
      {"write tcp 127.0.0.1:5000: i/o timeout", false, {}},
  };
  for (const auto& c : cases) {
    n.sendError = c.closed ? Error(WebSocketErrc::Closed, c.error) : Error(c.error);
    n.connectedSets.clear();
    st = hb.sendHeartbeat();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(n.connectedSets, c.connectedSets) << c.error;
  }
}

TEST_F(HeartbeatTest, LoopEndsWithItsConnectionAndAtShutdownReportsNothingPlaying) {
  LogCapture log;
  {
    std::lock_guard lk(n.m);
    n.playing = "image";
  }
  const Context root = Context::background();
  const Context first = Context::withCancel(root);
  hb.startHeartbeatLoop(root, first);
  ASSERT_TRUE(eventually([&] { return n.types().size() == 2; }, 10s));  // update and the first heartbeat

  // A second connection's loop starts only once the first one's has ended.
  const Context second = Context::withCancel(root);
  auto startedSecond = std::async(std::launch::async, [&] { hb.startHeartbeatLoop(root, second); });
  EXPECT_EQ(startedSecond.wait_for(300ms), std::future_status::timeout);
  first.cancel();
  ASSERT_EQ(startedSecond.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually(
      [&] { return log.text().find("💓 Heartbeat-Loop beendet (Verbindung beendet)") != std::string::npos; }));
  // The playing state reported before the interruption stands: no second update.
  ASSERT_TRUE(eventually([&] { return n.types().size() == 3; }, 10s));
  EXPECT_EQ(n.types(), (std::vector<std::string>{"listPlaying", "heartbeat", "heartbeat"}));

  // Shutdown: the last message says nothing plays, even though "image" still does.
  root.cancel();
  ASSERT_TRUE(hb.awaitHeartbeatLoopEnd(10s));
  ASSERT_EQ(n.types().size(), 4u);
  EXPECT_EQ(n.sent.back().Type, "listPlaying");
  EXPECT_EQ(n.sent.back().Data, encodeListPlaying("pi-1", ""));
  EXPECT_NE(log.text().find("💓 Heartbeat-Loop beendet (Shutdown)"), std::string::npos);
}

TEST_F(HeartbeatTest, FirstHeartbeatFailureDoesNotEndTheLoop) {
  LogCapture log;
  n.live = false;
  const Context root = Context::background();
  const Context connection = Context::withCancel(root);
  hb.startHeartbeatLoop(root, connection);
  ASSERT_TRUE(
      eventually([&] { return log.text().find("Erster Heartbeat error: not connected") != std::string::npos; }, 10s));
  EXPECT_FALSE(hb.awaitHeartbeatLoopEnd(200ms)) << "the loop goes on after its first failure";
  connection.cancel();
  EXPECT_TRUE(hb.awaitHeartbeatLoopEnd(10s));
}

// The health mark: only a loop's heartbeat that went out and reported the agent's package version
// writes it, and only the first such heartbeat of this start (the judge of an upgrade reads it).
TEST_F(HeartbeatTest, HealthMarkOnlyAfterALoopsFirstSentHeartbeatOncePerStart) {
  LogCapture log;
  const std::string& mark = paths.healthMarkFile;
  ASSERT_EQ(::mkdir((root / "home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "home/orvella-admin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "home/orvella-admin/.orvella").c_str(), 0755), 0);
  const Context rootCtx = Context::background();
  const auto heartbeats = [&] {
    auto t = n.types();
    return std::count(t.begin(), t.end(), std::string("heartbeat"));
  };
  // One connection's loop up to its first step: until the heartbeat count or the log shows it done.
  const auto runLoop = [&](long wantHeartbeats) {
    const Context connection = Context::withCancel(rootCtx);
    hb.startHeartbeatLoop(rootCtx, connection);
    if (n.live) {
      EXPECT_TRUE(eventually([&] { return heartbeats() == wantHeartbeats; }, 10s));
    } else {
      EXPECT_TRUE(eventually([&] { return log.text().find("Erster Heartbeat error") != std::string::npos; }, 10s));
    }
    connection.cancel();
    ASSERT_TRUE(hb.awaitHeartbeatLoopEnd(10s));
  };

  // A heartbeat sent outside a loop (no registered connection behind it) writes nothing.
  ASSERT_TRUE(hb.sendHeartbeat());
  EXPECT_FALSE(fileExists(mark));

  // A loop whose first heartbeat fails writes nothing.
  n.live = false;
  runLoop(0);
  EXPECT_FALSE(fileExists(mark));
  n.live = true;

  // A heartbeat without the agent's package version (the query failed) writes nothing.
  put(root / "bin/dpkg-query", "#!/bin/sh\nexit 1\n");
  put(paths.dpkgStatusFile + ".new", "changed\n");
  ASSERT_EQ(::rename((paths.dpkgStatusFile + ".new").c_str(), paths.dpkgStatusFile.c_str()), 0);
  runLoop(2);
  EXPECT_FALSE(fileExists(mark));
  put(root / "bin/dpkg-query", "#!/bin/sh\nprintf '1.0.46+rc1'\n");
  put(paths.dpkgStatusFile + ".new", "changed again\n");
  ASSERT_EQ(::rename((paths.dpkgStatusFile + ".new").c_str(), paths.dpkgStatusFile.c_str()), 0);

  // The first heartbeat of a loop that went out writes it: the reported version, pid and time.
  const auto before = std::chrono::system_clock::now();
  runLoop(3);
  ASSERT_TRUE(fileExists(mark));
  const json m = json::parse(slurp(mark));
  EXPECT_EQ(m["version"], "1.0.46+rc1");
  EXPECT_EQ(m["agentVersion"], kAgentVersion);
  EXPECT_EQ(m["pid"], static_cast<long>(::getpid()));
  auto at = parseRFC3339(m["time"].get<std::string>());
  ASSERT_TRUE(at) << m.dump();
  EXPECT_GE(*at, before - 1s);
  EXPECT_LE(*at, std::chrono::system_clock::now());
  struct stat st {};
  ASSERT_EQ(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the judge (root) and the service user read it";

  // Once per start: the next connection's first heartbeat leaves it alone.
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  runLoop(4);
  EXPECT_FALSE(fileExists(mark));
}

}  // namespace

// ---- the display cable and the player's liveness in "screen" ----

TEST(ScreenMetadata, ConnectorsFromSysfsAndTheirChanges) {
  TempRoot root;
  const std::string drm = root / "drm";
  put(drm + "/card1-HDMI-A-2/status", "disconnected\n");
  put(drm + "/card1-HDMI-A-2/modes", "");
  put(drm + "/card1-HDMI-A-1/status", "connected\n");
  put(drm + "/card1-HDMI-A-1/modes", "1920x1080\n1280x720\n");
  put(drm + "/card0-HDMI-A-10/status", "connected\n");  // no modes file
  put(drm + "/card1-DSI-1/status", "connected\n");      // not HDMI
  put(drm + "/card1-HDMI-A-1x/status", "connected\n");  // not a connector's name
  put(drm + "/version", "drm 1.1.0\n");
  const std::vector<HdmiConnector> found = readHdmiConnectors(drm);
  const std::vector<HdmiConnector> expected = {
      {"card0-HDMI-A-10", true, ""}, {"card1-HDMI-A-1", true, "1920x1080"}, {"card1-HDMI-A-2", false, ""}};
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(readHdmiConnectors(root / "none").empty());

  struct Case {
    const char* name;
    std::vector<HdmiConnector> before, now;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unchanged", expected, expected, {}},
      {"unplugged",
       {{"card1-HDMI-A-1", true, "1920x1080"}},
       {{"card1-HDMI-A-1", false, ""}},
       {"🖥️  HDMI card1-HDMI-A-1: verbunden (1920x1080) -> nicht verbunden"}},
      {"plugged without modes",
       {{"card1-HDMI-A-1", false, ""}},
       {{"card1-HDMI-A-1", true, ""}},
       {"🖥️  HDMI card1-HDMI-A-1: nicht verbunden -> verbunden"}},
      {"another TV",
       {{"card1-HDMI-A-1", true, "1920x1080"}},
       {{"card1-HDMI-A-1", true, "3840x2160"}},
       {"🖥️  HDMI card1-HDMI-A-1: verbunden (1920x1080) -> verbunden (3840x2160)"}},
      {"appeared and went",
       {{"card0-HDMI-A-1", true, "800x600"}},
       {{"card1-HDMI-A-1", false, ""}},
       {"🖥️  HDMI card1-HDMI-A-1: neu, nicht verbunden", "🖥️  HDMI card0-HDMI-A-1: nicht mehr vorhanden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hdmiChangeLog(c.before, c.now), c.lines) << c.name;

  PlayerHealth health;
  EXPECT_EQ(encodeJSON(screenMetadata({}, health)),
            R"({"connectors":[],"player":{"lastReason":"","restartsLastHour":0}})");
  health.restartsLastHour = 2;
  health.lastReason = "Video eingefroren";
  health.lastReportAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(encodeJSON(screenMetadata({{"card1-HDMI-A-1", true, "1920x1080"}}, health)),
            R"({"connectors":[{"connected":true,"mode":"1920x1080","name":"card1-HDMI-A-1"}],"player":)"
            R"({"lastReason":"Video eingefroren","lastReportAt":")" +
                formatRFC3339Nano(*health.lastReportAt) + R"(","restartsLastHour":2}})");
}

TEST_F(HeartbeatTest, EveryHeartbeatCarriesTheScreenAndAChangeIsLoggedOnce) {
  const std::string status = paths.drmSysfsDir + "/card1-HDMI-A-1/status";
  put(status, "connected\n");
  put(paths.drmSysfsDir + "/card1-HDMI-A-1/modes", "1920x1080\n");
  {
    std::lock_guard lk(n.m);
    n.health.restartsLastHour = 1;
    n.health.lastReason = "why";
  }
  LogCapture log;
  auto screenOfLast = [&] {
    std::lock_guard lk(n.m);
    return json::parse(n.sent.back().Data)["metadata"]["screen"];
  };
  ASSERT_TRUE(hb.sendHeartbeat());
  EXPECT_EQ(screenOfLast()["connectors"],
            json::parse(R"([{"connected":true,"mode":"1920x1080","name":"card1-HDMI-A-1"}])"));
  EXPECT_EQ(screenOfLast()["player"]["restartsLastHour"], 1);
  EXPECT_EQ(screenOfLast()["player"]["lastReason"], "why");
  put(status, "disconnected\n");
  ASSERT_TRUE(hb.sendHeartbeat());
  ASSERT_TRUE(hb.sendHeartbeat());
  EXPECT_EQ(screenOfLast()["connectors"][0]["connected"], false);
  const std::string text = log.text();
  const std::string line = "🖥️  HDMI card1-HDMI-A-1: verbunden (1920x1080) -> nicht verbunden";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once: " << text;
  EXPECT_EQ(text.find("HDMI card1-HDMI-A-1: neu"), std::string::npos) << "the first heartbeat only takes the state";
}
