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

// Starts tasks for a caller that must not wait for thread creation. While thousands of threads
// exist, creating one more takes milliseconds; a message loop that did this for every command
// would fall behind its own pings. start() queues the task and returns at once; one starter thread
// of its own creates the tasks in the order queued. A task that cannot be created is reported
// through its onFailure, called on the starter thread. When the starter thread itself cannot be
// created, start() creates the task (or reports the failure) on the caller's thread.
class TaskStarter {
 public:
  using OnFailure = std::function<void(const std::string& error)>;

  explicit TaskStarter(std::string name);
  // Starts what is still queued, then waits for the starter thread to end.
  ~TaskStarter();
  TaskStarter(const TaskStarter&) = delete;
  TaskStarter& operator=(const TaskStarter&) = delete;

  void start(std::string name, std::function<void()> fn, OnFailure onFailure);

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace orvella
