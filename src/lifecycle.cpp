#include "lifecycle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "certificate.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/task.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

// How late the loop runs its handlers, for bench/loop_lateness.py: with ORVELLA_LOOP_PROBE=<file>
// in the environment a 10 ms timer on the loop notes, at each expiry, when it was due and how late
// its handler ran, and about once a second appends what it noted to the file as lines
// "<due: steady clock, ns> <late: µs>". The write is a few kilobytes and shows in the next figure
// if it ever took long. Without the variable nothing is armed. Created once, never destroyed.
class LoopProbe {
 public:
  static void startIfAsked(boost::asio::io_context& loop) {
    const char* file = std::getenv("ORVELLA_LOOP_PROBE");
    if (!file || !*file) return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      logf("loop probe {}: {}", file, std::strerror(errno));
      return;
    }
    (new LoopProbe(loop, fd))->arm();
  }

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(10);
  static constexpr auto kWriteEvery = std::chrono::seconds(1);

  LoopProbe(boost::asio::io_context& loop, int fd)
      : timer_(loop), fd_(fd), lastWrite_(std::chrono::steady_clock::now()) {}

  void arm() {
    timer_.expires_after(kPeriod);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      using namespace std::chrono;
      const auto now = steady_clock::now();
      const auto due = timer_.expiry();
      fmt::format_to(std::back_inserter(pending_), "{} {}\n",
                     duration_cast<nanoseconds>(due.time_since_epoch()).count(),
                     duration_cast<microseconds>(now - due).count());
      if (now - lastWrite_ >= kWriteEvery) {
        if (auto written = writeAll(fd_, pending_); !written) logf("loop probe: {}", written.error().text());
        pending_.clear();
        lastWrite_ = now;
      }
      arm();
    });
  }

  boost::asio::steady_timer timer_;
  const int fd_;
  std::string pending_;
  std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace

void repairCertificatePathsAtStart(Agent& agent) {
  bool moved = false;
  ConfigStore& store = agent.configStore();
  store.updateConfig([&](Config& cfg) {
    ensureCertPathsInGatewaySubdir(cfg, agent.paths());
    auto migrated = migrateFlatCertsToGatewaySubdir(cfg, agent.paths());
    if (!migrated) {
      logf("Migration flacher Zertifikate beim Start: {}", migrated.error().text());
    } else {
      moved = *migrated;
    }
  });
  if (moved) {
    if (auto saved = store.saveConfigFile(store.getConfigPath()); !saved) {
      logf("Config nach Zertifikats-Migration speichern: {}", saved.error().text());
    }
  }
}

void startTasks(Agent& agent) {
  // In their fixed order: the playback socket's listener (its accepts run on the loop), the
  // black screen (a job of the blocking pool), the black-screen watchdog, the player's liveness
  // watch, the CEC poll and the session (timers and sockets of the loop).
  const Context& root = agent.rootCtx();
  LoopProbe::startIfAsked(agent.loop());
  agent.playbackReports().startPlaybackSocketListener();
  runBlocking("black-screen", [&agent, root] { agent.playback().showBlackScreen(root); });
  (void)agent.watchdog().startBlackScreenWatchdog(root);
  (void)agent.playback().startLivenessWatch(root, [&agent] { return agent.playbackReports().listening(); });
  agent.cec().startCECPoller(root);
  agent.session().start(root);
  if (const auto watchdog = serviceWatchdogInterval()) startServiceWatchdog(agent.loop(), *watchdog);
  notifyServiceReady();
}

void runShutdown(Agent& agent) {
  logLine("Shutdown signal received, cleaning up...");
  notifyServiceStopping();
  agent.shutdown().setShuttingDown(true);
  agent.rootCtx().cancel();

  // Stopping the players gets a fresh context of its own: the root context is already cancelled.
  Context mediaCtx = Context::withTimeout(Context::background(), 10s);
  agent.playback().stopAllMedia(mediaCtx);

  for (const char* name : kMediaProcessNames) {
    ProcessOptions opts;
    opts.argv = {"pkill", "-9", name};
    opts.output = ProcessOptions::Output::Discard;
    (void)runProcess(opts, Context::background());
  }
  std::this_thread::sleep_for(1s);
  agent.playbackReports().stopPlaybackSocketListener();

  // The heartbeat's last message (nothing plays) goes out before the connection closes.
  (void)agent.heartbeat().awaitHeartbeatLoopEnd(15s);
  // Shell commands still running end with the agent, everything they started included.
  agent.commands().endRunningCommands();
  agent.session().disconnect();
  logLine("Shutdown complete");
}

}  // namespace orvella
