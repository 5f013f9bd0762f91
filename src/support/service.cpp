#include "support/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace orvella {

void notifyServiceReady() { (void)sd_notify(0, "READY=1"); }

void notifyServiceStopping() { (void)sd_notify(0, "STOPPING=1"); }

std::optional<Clock::duration> serviceWatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec));
}

Clock::duration serviceWatchdogPeriod(Clock::duration interval) { return interval / 4; }

bool loopsAlive(std::span<const Liveness* const> loops, Clock::duration interval) {
  for (const Liveness* loop : loops) {
    if (loop->sinceLastBeat() > interval / 2) return false;
  }
  return true;
}

void runServiceWatchdog(const Context& ctx, std::span<const Liveness* const> loops, Clock::duration interval) {
  const Clock::duration period = serviceWatchdogPeriod(interval);
  do {
    if (loopsAlive(loops, interval)) (void)sd_notify(0, "WATCHDOG=1");
  } while (ctx.sleepFor(period));
}

}  // namespace orvella
