#pragma once
// The one way the agent starts a concurrent task. Every task gets a name, a stack reservation that
// fits a 32-bit device, and an exception barrier: an exception that escapes the task is logged with
// the task's name and ends only that task, never the process.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace orvella {

// Stack reserved per task. The deepest stacks of the agent (decoding and re-encoding JSON at the
// nesting limit, TLS handshakes, spawning a child) stay far below it; 8 MiB per thread, the
// default, would let a burst of a few hundred long commands exhaust a 32-bit address space.
inline constexpr std::size_t kTaskStackBytes = 256 * 1024;

// Starts fn on a detached thread and returns at once; the process may end while it still runs.
// Fails (and fn is not run) when no thread can be created, with a text such as
// "failed to start task command: resource temporarily unavailable". For work that runs for
// minutes (a playlist synchronisation with its downloads, the shutdown sequence); a short blocking
// call goes to the pool below instead.
Status startTask(std::string name, std::function<void()> fn, std::size_t stackBytes = kTaskStackBytes);

// Threads the agent has created for its own work since the process started: tasks and the pool's
// threads (thread creations, not threads alive).
std::uint64_t threadsCreated();

// A bounded pool for calls that block: fsync, TPM operations, file synchronisation, name lookups,
// a periodic step's measurements. Jobs run in the order posted, each with the exception barrier of
// a task and the thread named after the job while it runs. Threads are created when a job finds
// none idle, up to the bound, and then stay; post() never waits for a thread or a job. A job that
// hangs holds one thread, never the caller: the process may end while jobs still run.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t maxThreads);
  // Lets the queued jobs run, then joins the threads (tests; the agent's pool is never destroyed).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::string name, std::function<void()> fn);
  // Threads this pool has created.
  std::size_t threads() const;

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };
  void work();

  const std::size_t maxThreads_;
  mutable std::mutex m_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;            // guarded by m_
  std::size_t idle_ = 0;            // guarded by m_
  bool stopping_ = false;           // guarded by m_
  std::vector<pthread_t> threads_;  // guarded by m_
};

// Threads of the agent's pool: the loop keeps a core of a 4-core device to itself, and the pool's
// work mostly waits (for the storage, the TPM, a child program) rather than computes.
inline constexpr std::size_t kBlockingPoolThreads = 3;

// The agent's one pool, created on first use and never destroyed (a job that hangs must not hold
// up the exit). Support code reaches it as well as the components, so it lives here rather than
// in the composition root.
BlockingPool& blockingPool();

// Posts fn to the agent's pool under name.
void runBlocking(std::string name, std::function<void()> fn);

// Lowers the CPU priority of the calling thread (and of the processes it starts from now on) by
// increment nice steps, at most to the lowest priority. For a task that ends with its work: a
// thread cannot raise its priority again without privileges.
void lowerCurrentTaskPriority(int increment);

}  // namespace orvella
