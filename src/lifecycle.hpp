#pragma once
// Start-up and shutdown steps of the process, in their fixed order.
#include "agent.hpp"

namespace orvella {

// Repoints certificate paths into the gateway directory and migrates a flat layout; saves the
// configuration when files moved. Logs failures and carries on.
void repairCertificatePathsAtStart(Agent& agent);

// Starts the long-running tasks of the agent in their fixed order.
// Every area's start-up task is started here and nowhere else.
void startTasks(Agent& agent);

// The shutdown sequence after the first SIGINT or SIGTERM; returns after "Shutdown complete".
void runShutdown(Agent& agent);

}  // namespace orvella
