#include "lifecycle.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "certificate.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/task.hpp"

namespace orvella {

using namespace std::chrono_literals;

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
  // black screen (a job of the blocking pool), the black-screen watchdog, the CEC poll and the session (timers and
  // sockets of the loop).
  const Context& root = agent.rootCtx();
  agent.playbackReports().startPlaybackSocketListener();
  runBlocking("black-screen", [&agent, root] { agent.playback().showBlackScreen(root); });
  (void)agent.watchdog().startBlackScreenWatchdog(root);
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
