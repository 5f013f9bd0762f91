#pragma once
// The service manager's notification protocol, through libsystemd: readiness, stopping, and the
// watchdog keep-alive. Outside a service (no notification socket in the environment) every
// notification does nothing and no watchdog is asked for.
#include <optional>
#include <span>

#include "support/context.hpp"
#include "support/liveness.hpp"

namespace orvella {

// "READY=1": the start-up tasks run.
void notifyServiceReady();
// "STOPPING=1": shutdown has begun.
void notifyServiceStopping();

// The watchdog interval the service manager asked this process for; nullopt when none.
std::optional<Clock::duration> serviceWatchdogInterval();

// How often the watchdog task judges the loops and may send "WATCHDOG=1": a quarter of the
// interval. A loop counts as alive while its last beat is at most half the interval old, so a
// step that goes without a beat for less than the whole interval never costs the process its
// life, and a loop that stopped is given up between half and one and a half intervals after its
// last beat.
Clock::duration serviceWatchdogPeriod(Clock::duration interval);
bool loopsAlive(std::span<const Liveness* const> loops, Clock::duration interval);

// The watchdog task's body: until ctx ends, every period sends "WATCHDOG=1" when all loops are
// alive, and nothing otherwise.
void runServiceWatchdog(const Context& ctx, std::span<const Liveness* const> loops, Clock::duration interval);

}  // namespace orvella
