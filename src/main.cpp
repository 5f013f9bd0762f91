// Entry point: version query, start-up order, the event loop, shutdown order.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agent.hpp"
#include "config.hpp"
#include "lifecycle.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "types.hpp"

using namespace orvella;

namespace {

bool isVersionQuery(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "-v" || a == "--version") return true;
  }
  return false;
}

[[noreturn]] void shutDownAndExit(Agent& agent) {
  runShutdown(agent);
  std::fflush(stdout);
  // Tasks that are still running end with the process.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The version query comes before anything is read or started.
  if (isVersionQuery(args)) {
    std::string line = std::string("orvella-agent version ") + kAgentVersion + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  // SIGINT and SIGTERM are held back until the loop's signal set takes them, and stay blocked in
  // every task started before that (children get the default mask back from the process runner).
  // A write to a closed socket must come back as an error, not end the process.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGINT);
  sigaddset(&shutdownSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The agent's threads mostly wait; one allocation arena per thread (the default) keeps each
  // thread's freed memory apart and resident. Two arenas are plenty for it. MALLOC_ARENA_MAX in
  // the environment still decides when it is set.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);

  const Paths paths;
  ParseFlagsResult parsed = parseFlags(args, paths, argc > 0 ? argv[0] : "orvella-agent");
  if (parsed.exitStatus) return *parsed.exitStatus;
  // A save cut short by a kill or a power cut never replaced its file, but its temporary file
  // stays behind; those go before any task can start a new save.
  removeAbandonedAtomicWrites(getConfigPath(parsed.explicitFile, paths));
  removeAbandonedAtomicWrites(paths.orientationFile);

  Context root = Context::background();
  // Never destroyed: tasks hold references to it until the process exits.
  Agent* agent = new Agent(std::move(parsed.config), paths, root, parsed.explicitFile);

  // The first SIGINT or SIGTERM starts the shutdown sequence in a task of its own: it waits for
  // the players and for the last messages, which the loop keeps carrying meanwhile. Later signals
  // are swallowed, and shutdown runs to the end.
  boost::asio::signal_set signals(agent->loop(), SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> swallow = [&](const boost::system::error_code& ec, int) {
    if (!ec) signals.async_wait(swallow);
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    signals.async_wait(swallow);
    if (auto started = startTask("shutdown", [agent] { shutDownAndExit(*agent); }); !started) {
      logf("❌ {}", started.error().text());
      shutDownAndExit(*agent);
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &shutdownSignals, nullptr);

  repairCertificatePathsAtStart(*agent);
  // Reports left unsent by the last run are back in the list before anything can add to it.
  agent->playbackReports().loadPendingPlaybackLogsFromFile();
  startTasks(*agent);
  agent->loop().run();
  _exit(0);
}
