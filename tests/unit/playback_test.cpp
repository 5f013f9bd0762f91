#include "playback.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/timetext.hpp"
#include "loopback_server.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(paths.tmpDir); }

  TempRoot tempRoot{"media"};
  std::string root = tempRoot.path();
  Paths paths = Paths::under(root);
};

std::vector<std::string> entriesNamed(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (e.substr(0, e.find('=')) == name) out.push_back(e);
  return out;
}

bool has(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// ---- the player's environment ----

TEST_F(MediaTest, EnvWithUsableRuntimeDirAddsOnlyTheDriver) {
  const std::string xdg = root + "/xdg";
  fs::create_directories(xdg);
  put(paths.drmCard, "");
  const std::vector<std::string> inherited = {"PATH=/bin",
                                              "DISPLAY=:0",
                                              "WAYLAND_DISPLAY=wayland-0",
                                              "SDL_VIDEODRIVER=x11",
                                              "XDG_RUNTIME_DIR=" + xdg,
                                              "ORVELLA_CMD_SOCKET=/old"};
  auto env = buildKadrelEnv(inherited, paths, 1000, 2, true, {"ORVELLA_CMD_SOCKET=/new"});
  EXPECT_THAT(env,
              ElementsAre("PATH=/bin", "XDG_RUNTIME_DIR=" + xdg, "SDL_VIDEODRIVER=KMSDRM", "ORVELLA_CMD_SOCKET=/new"));

  // A name the inherited block repeats has its first value, as the agent itself reads it; that
  // first value also decides the runtime directory.
  env = buildKadrelEnv({"LANG=C", "XDG_RUNTIME_DIR=" + xdg, "LANG=de", "XDG_RUNTIME_DIR=/nowhere"}, paths, 1000, 0,
                       false, {});
  EXPECT_THAT(env, ElementsAre("LANG=C", "XDG_RUNTIME_DIR=" + xdg, "SDL_VIDEODRIVER=KMSDRM"));
}

TEST_F(MediaTest, EnvRuntimeDirChoiceAndDisplaySettings) {
  fs::create_directories(paths.runUserDir + "/1000");
  put(paths.drmCard, "");

  // The user's own /run/user directory wins over an inherited value that is no directory; the
  // later entry is what the player sees.
  auto env = buildKadrelEnv({"XDG_RUNTIME_DIR=/nowhere", "HOME=/h"}, paths, 1000, 1, false, {"A=1"});
  EXPECT_THAT(env, ElementsAre("HOME=/h", "XDG_RUNTIME_DIR=" + paths.runUserDir + "/1000", "SDL_VIDEODRIVER=KMSDRM",
                               "SDL_VIDEO_KMSDRM_DEVICE=" + paths.drmCard, "SDL_VIDEO_FULLSCREEN_DISPLAY=1", "A=1"));

  // No /run/user directory for this user: the inherited value, kept once.
  env = buildKadrelEnv({"XDG_RUNTIME_DIR=/nowhere"}, paths, 1001, 0, true, {});
  EXPECT_THAT(entriesNamed(env, "XDG_RUNTIME_DIR"), ElementsAre("XDG_RUNTIME_DIR=/nowhere"));
  EXPECT_TRUE(entriesNamed(env, "SDL_VIDEO_FULLSCREEN_DISPLAY").empty());
  EXPECT_TRUE(has(env, "ORVELLA_TESTMODE=1"));

  // Nothing inherited: the private fallback directory, created 0700.
  fs::remove(paths.drmCard);
  env = buildKadrelEnv({}, paths, 1001, 0, false, {});
  EXPECT_THAT(env, ElementsAre("XDG_RUNTIME_DIR=" + paths.fallbackRuntimeDir, "SDL_VIDEODRIVER=KMSDRM"));
  EXPECT_EQ(fs::status(paths.fallbackRuntimeDir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(MediaTest, EnvFallbackRuntimeDirMustBeOwnAndPrivate) {
  // Our own directory that others could enter is closed first.
  fs::create_directories(paths.fallbackRuntimeDir);
  fs::permissions(paths.fallbackRuntimeDir, fs::perms::all);
  auto env = buildKadrelEnv({}, paths, 1001, 0, false, {});
  EXPECT_THAT(entriesNamed(env, "XDG_RUNTIME_DIR"), ElementsAre("XDG_RUNTIME_DIR=" + paths.fallbackRuntimeDir));
  EXPECT_EQ(fs::status(paths.fallbackRuntimeDir).permissions() & fs::perms::all, fs::perms::owner_all);

  // One that another user put there, or a link, is not used at all.
  fs::remove_all(paths.fallbackRuntimeDir);
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", paths.fallbackRuntimeDir);
  env = buildKadrelEnv({}, paths, 1001, 0, false, {});
  EXPECT_TRUE(entriesNamed(env, "XDG_RUNTIME_DIR").empty()) << ::testing::PrintToString(env);
  if (::geteuid() == 0) {
    fs::remove(paths.fallbackRuntimeDir);
    fs::create_directories(paths.fallbackRuntimeDir);
    ASSERT_EQ(::chown(paths.fallbackRuntimeDir.c_str(), 65534, 65534), 0);
    env = buildKadrelEnv({}, paths, 1001, 0, false, {});
    EXPECT_TRUE(entriesNamed(env, "XDG_RUNTIME_DIR").empty()) << ::testing::PrintToString(env);
  }
}

TEST(DedupEnv, LastEntryWinsAtItsPlace) {
  EXPECT_THAT(dedupEnv({"A=1", "B=2", "A=3", "C", "B=", "C"}), ElementsAre("A=3", "B=", "C"));
  EXPECT_THAT(dedupEnv({"X=1"}), ElementsAre("X=1"));
  EXPECT_TRUE(dedupEnv({}).empty());
}

// ---- what is playing ----

TEST(ListPlaying, DecisionCases) {
  struct Case {
    std::string name;
    int32_t pid;
    bool alive;
    std::string type;
    int found;
    bool port;
    std::string want;
    std::string debug;
    int probes;  // how many of the three probes ran
  } cases[] = {
      {"recorded and alive", 42, true, "video", 0, false, "video", "getListPlaying: pid=42, type=video", 1},
      {"black screen reads as image", 42, true, "", 0, false, "image", "getListPlaying: pid=42, type=image", 1},
      {"recorded but dead, video port answers", 42, false, "mixed", 0, true, "video",
       "getListPlaying: VLC läuft (video)", 3},
      {"nothing at all", 0, false, "", 0, false, "", "getListPlaying: weder kadrel noch VLC laufen", 2},
      {"foreign kadrel, nothing recorded", 0, false, "", 77, true, "image", "getListPlaying (pgrep): type=image", 1},
      {"lost PID, last type kept", 42, false, "mixed", 77, false, "mixed", "getListPlaying (pgrep): type=mixed", 2},
  };
  for (const auto& c : cases) {
    int probes = 0;
    std::vector<std::string> debug;
    const std::string got = decideListPlaying(
        c.pid,
        [&] {
          ++probes;
          return c.alive;
        },
        c.type,
        [&] {
          ++probes;
          return c.found;
        },
        [&] {
          ++probes;
          return c.port;
        },
        [&](const std::string& line) { debug.push_back(line); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_THAT(debug, ElementsAre(c.debug)) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
  }
}

TEST(ListPlaying, FirstPIDOfPgrep) {
  const std::pair<std::string_view, int> cases[] = {
      {"1234\n5678\n", 1234}, {"  99\n", 99}, {"", 0}, {"\n\n", 0}, {"abc\n12", 0}, {"12abc", 12},
  };
  for (auto [out, pid] : cases) EXPECT_EQ(parseFirstPID(out), pid) << out;
}

TEST(ListPlaying, ControlPortProbe) {
  int port = 0;
  {
    LoopbackServer server([](int) {});
    ASSERT_TRUE(server.ok());
    port = server.port();
    EXPECT_TRUE(tcpPortAnswers(port, 500ms));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tcpPortAnswers(port, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(MediaTest, RecordedLivingPlayerIsTheFastPath) {
  Agent agent(Config{}, paths, Context::background(), "");
  ProcessOptions opts;
  opts.argv = {"sleep", "30"};
  opts.output = ProcessOptions::Output::Discard;
  auto child = startProcess(opts);
  ASSERT_TRUE(child);
  std::shared_ptr<ChildProcess> player = std::move(*child);
  agent.playback().recordPlayer(player, "mixed");
  EXPECT_EQ(agent.playback().getListPlaying(), "mixed");
  (void)player->signal(SIGKILL);
  player->wait();
}

// ---- overlapping player starts ----

TEST(StartGateTest, LatestRequestWinsAndStartsNeverOverlap) {
  StartGate gate;
  ASSERT_TRUE(gate.enter(Context::background()));
  std::atomic<int> entered{0}, skipped{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.emplace_back([&] {
      if (gate.enter(Context::background())) {
        ++entered;
        gate.leave();
      } else {
        ++skipped;
      }
    });
    std::this_thread::sleep_for(10ms);  // tickets in a known order
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entered + skipped, 0);  // all wait while the first start runs
  EXPECT_TRUE(gate.superseded());   // so the first one need not start its player at all
  gate.leave();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(skipped, 4);

  // A waiter whose context ends gives up without a turn.
  ASSERT_TRUE(gate.enter(Context::background()));
  EXPECT_FALSE(gate.superseded());
  const Context ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_FALSE(gate.enter(ctx));
  gate.leave();
  EXPECT_TRUE(gate.enter(Context::background()));
  gate.leave();
}

// ---- players that end at once ----

TEST(EarlyExit, LastLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\n", ""},
      {"one", "one"},
      {"one\n", "one"},
      {"a\nb\nc\n", "b\nc"},
      {"a\nb\nc", "b\nc"},
      {"a\n\nc\n", "\nc"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(lastLines(text, 2), want) << text;
  EXPECT_EQ(lastLines("a\nb\n", 0), "");
  EXPECT_EQ(lastLines("a\nb\n", 5), "a\nb");
}

TEST(EarlyExit, WhatTheLogSays) {
  ProcessResult failed;
  failed.exitCode = 1;
  failed.error = Error("exit status 1");
  for (int i = 1; i <= 30; ++i) failed.err += fmt::format("vlc: line {}\n", i);
  std::string last20;
  for (int i = 11; i <= 30; ++i) last20 += fmt::format("{}vlc: line {}", i > 11 ? "\n" : "", i);
  EXPECT_THAT(earlyExitLog("cvlc", 412ms, failed, true),
              ElementsAre("⚠️ cvlc 412ms nach dem Start beendet: exit status 1",
                          "cvlc stderr (letzte Zeilen):\n" + last20));
  // The slideshow player's standard error is logged whole elsewhere.
  EXPECT_THAT(earlyExitLog("kadrel", 2500ms, failed, false),
              ElementsAre("⚠️ kadrel 2.5s nach dem Start beendet: exit status 1"));

  ProcessResult clean;
  clean.exitCode = 0;
  clean.err = "only line";
  EXPECT_THAT(earlyExitLog("cvlc", 1s, clean, true), ElementsAre("⚠️ cvlc 1s nach dem Start beendet: exit status 0",
                                                                 "cvlc stderr (letzte Zeilen):\nonly line"));
  ProcessResult killed;
  killed.termSignal = SIGSEGV;
  killed.error = Error("signal: segmentation fault");
  EXPECT_THAT(earlyExitLog("cvlc", 9999ms, killed, true),
              ElementsAre("⚠️ cvlc 9.999s nach dem Start beendet: signal: segmentation fault"));
  // Past the window an end is the player's ordinary business.
  EXPECT_THAT(earlyExitLog("cvlc", kEarlyExitWindow, failed, true), ::testing::IsEmpty());
  EXPECT_THAT(earlyExitLog("cvlc", 1h, failed, true), ::testing::IsEmpty());
}

TEST(EarlyExit, DetachedPlayerThatDiesAtOnceIsLogged) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  boost::asio::io_context loop;
  LoopThread running(loop);
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "echo 'unknown option --no-such-thing' >&2; echo 'giving up' >&2; exit 3"};
  ASSERT_TRUE(startDetachedPlayer(loop, opts, "cvlc"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.text().find("giving up") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string text = log.text();
  EXPECT_THAT(text, ::testing::ContainsRegex("⚠️ cvlc [0-9.]+m?s nach dem Start beendet: exit status 3\n"));
  EXPECT_THAT(text, HasSubstr(" cvlc stderr (letzte Zeilen):\nunknown option --no-such-thing\ngiving up\n"));

  opts.argv = {"no-such-player-program"};
  auto started = startDetachedPlayer(loop, opts, "cvlc");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "exec: \"no-such-player-program\": executable file not found in $PATH");
}

// ---- command socket and debug log ----

TEST_F(MediaTest, SlideshowCommandIsOneLine) {
  fs::create_directories(fs::path(paths.slideshowCmdSocket).parent_path());
  {
    std::string received;
    LoopbackServer server(
        [&](int c) {
          char buf[256];
          // Read to the end: the agent closed its side.
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
        },
        LoopbackServer::Options().atUnixPath(paths.slideshowCmdSocket));
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(sendSlideshowCommand(paths, "reload_display"));
    ASSERT_TRUE(eventually([&] { return server.handled() == 1; }));
    EXPECT_EQ(received, "{\"command\":\"reload_display\"}\n");
  }

  fs::remove(paths.slideshowCmdSocket);
  auto st = sendSlideshowCommand(paths, "enable_webrtc");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("no such file or directory"));
}

TEST_F(MediaTest, DebugLogOnlyWhileEnabled) {
  Config cfg;
  ConfigStore quietConfig(cfg, paths, "");
  DebugLog quiet(quietConfig, paths);
  quiet.debugLogf("stopAllMedia: shuttingDown={}", "false");
  EXPECT_FALSE(fs::exists(paths.debugLogFile));

  cfg.Debug = true;
  ConfigStore loudConfig(cfg, paths, "");
  DebugLog loud(loudConfig, paths);
  loud.debugLogf("getListPlaying: pid={}, type={}", 42, "image");
  loud.debugLogf("second {}", "line");
  const std::string text = slurp(paths.debugLogFile);
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = text.substr(0, nl);
  const auto blank = first.find(' ');
  ASSERT_NE(blank, std::string::npos);
  auto stamp = parseRFC3339(first.substr(0, blank));
  ASSERT_TRUE(stamp) << first;
  EXPECT_EQ(first.substr(0, blank).find('.'), std::string::npos);  // whole seconds
  EXPECT_EQ(first.substr(blank + 1), "getListPlaying: pid=42, type=image");
  EXPECT_THAT(text, ::testing::EndsWith(" second line\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(fs::status(paths.debugLogFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A link planted at the debug log's place is not followed.
  const std::string victim = root + "/victim";
  put(victim, "precious");
  fs::remove(paths.debugLogFile);
  fs::create_symlink(victim, paths.debugLogFile);
  loud.debugLogf("through the link?");
  EXPECT_EQ(slurp(victim), "precious");
}

}  // namespace

// ---- player liveness ----

namespace {

const Clock::time_point kT0 = Clock::time_point() + 1000h;

MpvProperties playing(double pos, double duration = 600, bool paused = false) {
  MpvProperties m;
  m.reach = MpvProperties::Reach::Answered;
  m.timePos = pos;
  m.duration = duration;
  m.paused = paused;
  return m;
}

MpvProperties reach(MpvProperties::Reach r) {
  MpvProperties m;
  m.reach = r;
  return m;
}

}  // namespace

TEST(PlayerLiveness, ImageReportLimitIsThreeDurationsAndAtLeastAMinute) {
  const std::pair<int32_t, int> cases[] = {{0, 60}, {-5, 60}, {5, 60}, {20, 60}, {21, 63}, {30, 90}, {600, 1800}};
  for (auto [duration, limit] : cases) {
    EXPECT_EQ(imageReportLimit(duration), std::chrono::seconds(limit)) << duration;
    PlayerLiveness l;
    l.playerStarted(kT0, WatchKind::Reports, duration);
    EXPECT_FALSE(l.hung(kT0 + std::chrono::seconds(limit) - 1ms, true)) << duration;
    EXPECT_TRUE(l.hung(kT0 + std::chrono::seconds(limit), true)) << duration;
    // Without the playback socket no report can arrive, so silence says nothing.
    EXPECT_FALSE(l.hung(kT0 + std::chrono::seconds(limit), false)) << duration;
  }
  EXPECT_EQ(watchKindOf("image"), WatchKind::Reports);
  EXPECT_EQ(watchKindOf("video"), WatchKind::Video);
  EXPECT_EQ(watchKindOf("mixed"), WatchKind::Video);
  EXPECT_EQ(watchKindOf(""), WatchKind::None);
}

TEST(PlayerLiveness, EachReportRestartsTheSilenceAndAHealthyImagePlayerIsNeverHung) {
  PlayerLiveness l;
  l.playerStarted(kT0, WatchKind::Reports, 10);
  // Ten minutes of 10 s items, reported late by up to 5 s each: never near the 60 s limit.
  for (int s = 0; s <= 600; s += 5) {
    if (s % 10 == 5) l.playerReported(kT0 + std::chrono::seconds(s), SysTime());
    EXPECT_FALSE(l.hung(kT0 + std::chrono::seconds(s), true)) << s;
  }
  l.playerReported(kT0 + 700s, SysTime() + 5s);
  EXPECT_EQ(l.lastReportAt(), SysTime() + 5s);
  EXPECT_FALSE(l.hung(kT0 + 759s, true));
  auto why = l.hung(kT0 + 760s, true);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "seit 60 s keine Wiedergabe-Meldung (Grenze 60 s)");
  // A new player's watch starts afresh; a stopped one is not watched.
  l.playerStarted(kT0 + 760s, WatchKind::Reports, 10);
  EXPECT_FALSE(l.hung(kT0 + 800s, true));
  l.playerGone();
  EXPECT_FALSE(l.hung(kT0 + 5000s, true));
}

TEST(PlayerLiveness, AFrozenVideoIsTwentySecondsOfStillSamplesAfterTheLastMove) {
  PlayerLiveness l;
  l.playerStarted(kT0, WatchKind::Video, 10);
  // Healthy: the position moves at every sample, for ten minutes, with no report at all while the
  // file (600 s) plays: neither rule fires.
  double pos = 0;
  for (int s = 0; s <= 600; s += 5) {
    l.mpvSampled(kT0 + std::chrono::seconds(s), playing(pos += 5));
    EXPECT_FALSE(l.hung(kT0 + std::chrono::seconds(s), true)) << s;
  }
  // The position stops at 605: 610 is the first still sample, 630 the twentieth second after it.
  const std::pair<int, bool> after[] = {{605, false}, {610, false}, {615, false},
                                        {620, false}, {625, false}, {630, true}};
  for (auto [s, hung] : after) {
    l.mpvSampled(kT0 + std::chrono::seconds(s), playing(s == 605 ? pos += 5 : pos));
    EXPECT_EQ(l.hung(kT0 + std::chrono::seconds(s), false).has_value(), hung) << s;
  }
  EXPECT_EQ(*l.hung(kT0 + 630s, false), "Video eingefroren: mpv time-pos seit 25 s unverändert");

  // Counted in samples: a first still sample taken late (a loaded machine) does not cost a
  // period more; samples that came close together do not make 20 s.
  struct Case {
    const char* name;
    std::vector<double> stillAt;  // seconds after the last move (at 0)
    bool hung;
  };
  const Case cases[] = {
      {"on time", {5, 10, 15, 20, 25}, true},
      {"first one late", {6.5, 10, 15, 20, 25}, true},
      {"one short", {5, 10, 15, 20}, false},
      {"close together", {5, 6, 7, 8, 9}, false},
  };
  for (const auto& c : cases) {
    PlayerLiveness v;
    v.playerStarted(kT0, WatchKind::Video, 10);
    v.mpvSampled(kT0, playing(7));
    Clock::time_point last = kT0;
    for (double at : c.stillAt) {
      last = kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
      v.mpvSampled(last, playing(7));
    }
    EXPECT_EQ(v.hung(last, false).has_value(), c.hung) << c.name;
  }
  // A move (backwards too: a looping file) ends it.
  l.mpvSampled(kT0 + 635s, playing(1));
  EXPECT_FALSE(l.hung(kT0 + 635s, false));
}

TEST(PlayerLiveness, PauseIdleAndNoMpvAreNotFrozenButASilentMpvIs) {
  struct Case {
    const char* name;
    MpvProperties sample;
    bool frozen;
  };
  MpvProperties idle = reach(MpvProperties::Reach::Answered);
  idle.idle = true;
  MpvProperties opening = reach(MpvProperties::Reach::Answered);  // no time-pos yet
  const Case cases[] = {
      {"paused", playing(42, 600, true), false},
      {"idle", idle, false},
      {"opening", opening, false},
      {"no mpv socket", reach(MpvProperties::Reach::NoSocket), false},
      {"mpv does not answer", reach(MpvProperties::Reach::NoAnswer), true},
      {"position still", playing(42), true},
  };
  for (const auto& c : cases) {
    PlayerLiveness l;
    l.playerStarted(kT0, WatchKind::Video, 10);
    l.mpvSampled(kT0, playing(42));
    for (int s = 5; s <= 60; s += 5) l.mpvSampled(kT0 + std::chrono::seconds(s), c.sample);
    EXPECT_EQ(l.hung(kT0 + 60s, false).has_value(), c.frozen) << c.name;
  }
  PlayerLiveness l;
  l.playerStarted(kT0, WatchKind::Video, 10);
  for (int s = 0; s <= 25; s += 5) l.mpvSampled(kT0 + std::chrono::seconds(s), reach(MpvProperties::Reach::NoAnswer));
  EXPECT_EQ(*l.hung(kT0 + 25s, false), "mpv antwortet seit 30 s nicht (Video eingefroren)");
  // An image player's watch takes no mpv samples.
  PlayerLiveness image;
  image.playerStarted(kT0, WatchKind::Reports, 10);
  for (int s = 0; s <= 55; s += 5) image.mpvSampled(kT0 + std::chrono::seconds(s), playing(1));
  EXPECT_FALSE(image.hung(kT0 + 55s, true));
}

TEST(PlayerLiveness, AVideosReportsCountAgainstItsFileDurationPlusAMinute) {
  struct Case {
    const char* name;
    std::optional<double> duration;  // of the file mpv shows; nullopt: no mpv (an image item)
    int quietUntil;                  // the last second without a hang
  };
  const Case cases[] = {
      {"long file", 300.0, 359},
      {"short file", 5.0, 64},
      {"no mpv: the playlist's limit", std::nullopt, 59},
  };
  for (const auto& c : cases) {
    PlayerLiveness l;
    l.playerStarted(kT0, WatchKind::Video, 10);
    double pos = 0;
    for (int s = 0; s <= c.quietUntil + 1; ++s) {
      l.mpvSampled(kT0 + std::chrono::seconds(s),
                   c.duration ? playing(pos += 1, *c.duration) : reach(MpvProperties::Reach::NoSocket));
    }
    EXPECT_FALSE(l.hung(kT0 + std::chrono::seconds(c.quietUntil), true)) << c.name;
    EXPECT_TRUE(l.hung(kT0 + std::chrono::seconds(c.quietUntil + 1), true)) << c.name;
  }
  // A file of unknown length (a stream) that moves is alive however long it is silent.
  PlayerLiveness stream;
  stream.playerStarted(kT0, WatchKind::Video, 10);
  MpvProperties s = playing(1);
  s.duration.reset();
  for (int t = 0; t <= 3600; t += 5) {
    s.timePos = *s.timePos + 5;
    stream.mpvSampled(kT0 + std::chrono::seconds(t), s);
  }
  EXPECT_FALSE(stream.hung(kT0 + 3600s, true));
}

TEST(PlayerLiveness, AtMostThreeRestartsAnHourWithAGrowingPause) {
  PlayerLiveness l;
  l.playerStarted(kT0, WatchKind::Reports, 10);
  EXPECT_TRUE(l.restartAllowed(kT0));
  l.restarted(kT0, "first");
  EXPECT_FALSE(l.restartAllowed(kT0 + 29s));
  EXPECT_TRUE(l.restartAllowed(kT0 + 30s));
  l.restarted(kT0 + 30s, "second");
  EXPECT_FALSE(l.restartAllowed(kT0 + 89s));
  EXPECT_TRUE(l.restartAllowed(kT0 + 90s));
  l.restarted(kT0 + 90s, "third");
  EXPECT_EQ(l.restartsWithinHour(kT0 + 90s), 3);
  EXPECT_EQ(l.lastReason(), "third");
  EXPECT_FALSE(l.restartAllowed(kT0 + 30min));
  EXPECT_FALSE(l.restartAllowed(kT0 + 1h - 1ms));
  // An hour after the first, one of the three has left the window, and the pause of two is over.
  EXPECT_EQ(l.restartsWithinHour(kT0 + 1h), 2);
  EXPECT_TRUE(l.restartAllowed(kT0 + 1h));
  // The notice that the budget is spent comes once per player.
  EXPECT_TRUE(l.takeGiveUpNotice());
  EXPECT_FALSE(l.takeGiveUpNotice());
  l.playerStarted(kT0 + 2h, WatchKind::Reports, 10);
  EXPECT_TRUE(l.takeGiveUpNotice());
  EXPECT_EQ(l.restartsWithinHour(kT0 + 2h), 0);
}
