#include "cec.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/ticker.hpp"
#include "support/text.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

constexpr auto kPollPeriod = 30s;
// cec-client can hang on a TV that does not answer; a poll never waits longer than this.
constexpr auto kPollLimit = 10s;
// cec-client at log level 1 prints a few lines; this only bounds a runaway adapter.
constexpr std::size_t kMaxPollOutput = 1 << 20;

}  // namespace

bool parseCECPowerFromOutput(std::string_view lowerOutput) {
  constexpr std::string_view marker = "power status:";
  const auto at = lowerOutput.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = lowerOutput.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  const std::string_view status = trimASCIISpace(rest);
  return status == "on" || status.starts_with("on ") || status.starts_with("on\t") ||
         status.find(" to on") != std::string_view::npos;
}

bool CecPoller::refreshCECPowerStatus() {
  ProcessOptions opts;
  opts.argv = {"cec-client", "-s", "-d", "1"};
  opts.stdinData = "pow 0\n";
  opts.output = ProcessOptions::Output::Combined;
  opts.maxOutputBytes = kMaxPollOutput;
  const ProcessResult r = runProcess(opts, Context::withTimeout(Context::background(), kPollLimit));

  std::string lower = r.out;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool on = parseCECPowerFromOutput(lower);
  // An answer that says "on" counts even when cec-client then failed (or was cut off at the limit).
  if (r.error && !on) logf("CEC power status: cec-client failed: {} (out: {})", r.error->text(), trimASCIISpace(r.out));

  std::unique_lock lk(mutex_);
  powerOn_ = on;
  statePresent_ = true;
  return on;
}

bool CecPoller::getCECPowerStatus() const {
  std::shared_lock lk(mutex_);
  return statePresent_ && powerOn_;
}

void CecPoller::startCECPoller(const Context& ctx) {
  // Ticks keep a fixed period from the first poll on, however long each poll takes.
  Ticker::start(loop_, ctx, "cec-poll", Clock::duration::zero(), kPollPeriod, [this](Clock::time_point) {
    refreshCECPowerStatus();
    return true;
  });
  logLine("CEC-Poller gestartet (Hintergrund, blockiert Heartbeat nicht)");
}

}  // namespace orvella
