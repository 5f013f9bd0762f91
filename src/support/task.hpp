#pragma once
// The one way the agent starts a concurrent task. Every task gets a name, a stack reservation that
// fits a 32-bit device, and an exception barrier: an exception that escapes the task is logged with
// the task's name and ends only that task, never the process.
#include <cstddef>
#include <functional>
#include <string>

#include "support/error.hpp"

namespace orvella {

// Stack reserved per task. The deepest stacks of the agent (decoding and re-encoding JSON at the
// nesting limit, TLS handshakes, spawning a child) stay far below it; 8 MiB per thread, the
// default, would let a burst of a few hundred long commands exhaust a 32-bit address space.
inline constexpr std::size_t kTaskStackBytes = 256 * 1024;

// Starts fn on a detached thread and returns at once; the process may end while it still runs.
// Fails (and fn is not run) when no thread can be created, with a text such as
// "failed to start task command: resource temporarily unavailable".
Status startTask(std::string name, std::function<void()> fn, std::size_t stackBytes = kTaskStackBytes);

// Lowers the CPU priority of the calling thread (and of the processes it starts from now on) by
// increment nice steps, at most to the lowest priority. For a task that ends with its work: a
// thread cannot raise its priority again without privileges.
void lowerCurrentTaskPriority(int increment);

}  // namespace orvella
