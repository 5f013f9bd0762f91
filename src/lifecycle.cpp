#include "lifecycle.hpp"

#include <chrono>
#include <thread>

#include "certificate.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace orvella {

using namespace std::chrono_literals;

void repairCertificatePathsAtStart(Agent& agent) {
  bool moved = false;
  agent.updateConfig([&](Config& cfg) {
    ensureCertPathsInGatewaySubdir(cfg, agent.paths);
    auto migrated = migrateFlatCertsToGatewaySubdir(cfg, agent.paths);
    if (!migrated) {
      logf("Migration flacher Zertifikate beim Start: {}", migrated.error().text());
    } else {
      moved = *migrated;
    }
  });
  if (moved) {
    if (auto saved = agent.saveConfigFile(agent.getConfigPath()); !saved) {
      logf("Config nach Zertifikats-Migration speichern: {}", saved.error().text());
    }
  }
}

void startTasks(Agent& agent) {
  // Unsent proof-of-play reports are reloaded here, before any task starts.

  // The long-running tasks, in this order: proof-of-play socket listener, black screen,
  // black-screen watchdog, CEC poller, run loop. Each area adds its start here.
  agent.startTask([&agent] { agent.showBlackScreen(agent.rootCtx); });
  agent.startCECPoller(agent.rootCtx);
  agent.startTask([&agent] { agent.run(agent.rootCtx); });
}

void runShutdown(Agent& agent) {
  logLine("Shutdown signal received, cleaning up...");
  agent.setShuttingDown(true);
  agent.rootCtx.cancel();

  // Stopping the players gets a fresh context of its own: the root context is already cancelled.
  Context mediaCtx = Context::withTimeout(Context::background(), 10s);
  agent.stopAllMedia(mediaCtx);

  for (const char* name : {"kadrel", "vlc", "cvlc"}) {
    ProcessOptions opts;
    opts.argv = {"pkill", "-9", name};
    opts.output = ProcessOptions::Output::Discard;
    (void)runProcess(opts, Context::background());
  }
  std::this_thread::sleep_for(1s);

  // The proof-of-play socket listener is closed here, before the gateway connection.
  agent.disconnect();
  logLine("Shutdown complete");
}

}  // namespace orvella
