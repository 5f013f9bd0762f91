#pragma once
// The service manager's notification protocol, through libsystemd: readiness, stopping, and the
// watchdog keep-alive. Outside a service (no notification socket in the environment) every
// notification does nothing and no watchdog is asked for.
#include <boost/asio/io_context.hpp>
#include <optional>

#include "support/context.hpp"

namespace orvella {

// "READY=1": the start-up tasks run.
void notifyServiceReady();
// "STOPPING=1": shutdown has begun.
void notifyServiceStopping();

// The watchdog interval the service manager asked this process for; nullopt when none.
std::optional<Clock::duration> serviceWatchdogInterval();

// How often "WATCHDOG=1" goes out: a quarter of the interval, so a late turn or two of the loop
// never costs the process its life.
Clock::duration serviceWatchdogPeriod(Clock::duration interval);

// Sends "WATCHDOG=1" every period from a timer of the loop. The keep-alive is the proof that the
// loop turns: while its thread is stuck in a handler, no timer fires and the service manager
// restarts the process after the interval. Runs for as long as the loop does.
void startServiceWatchdog(boost::asio::io_context& loop, Clock::duration interval);

}  // namespace orvella
