#pragma once
// The one way the agent starts a concurrent task. Every task gets a name, a stack reservation that
// fits a 32-bit device, and an exception barrier: an exception that escapes the task is logged with
// the task's name and ends only that task, never the process.
#include <cstddef>
#include <functional>
#include <memory>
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

// Starts tasks in the order queued, for a caller that must not wait for thread creation: while
// thousands of threads exist, creating one more takes about a millisecond, and an event loop that
// did this for every command of a burst would answer the pings queued behind them seconds late.
// The caller creates a task only when none of the chain is being started; otherwise start()
// queues it and returns, and each new task starts the next queued one before its own work, so a
// burst is created by the tasks themselves, one after another. A task that cannot be created is
// reported through its onFailure, on whichever thread tried, and the chain goes on with the next.
class TaskChain {
 public:
  using OnFailure = std::function<void(const std::string& error)>;

  TaskChain();
  TaskChain(const TaskChain&) = delete;
  TaskChain& operator=(const TaskChain&) = delete;

  void start(std::string name, std::function<void()> fn, OnFailure onFailure);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvella
