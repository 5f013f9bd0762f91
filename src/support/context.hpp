#pragma once
// Cancellation and deadlines for tasks. A Context is a cheap handle; copies share state.
// Cancelling a context cancels every context derived from it. A deadline is inherited
// (a child's deadline is the earlier of its own and its parent's). The event loop's timers end
// with their context (see support/ticker.hpp); a task's wait that shutdown must cut short goes
// through a Context. The few fixed pauses of a step that runs to its end anyway (the heartbeat's
// CPU window, a player's settling time, a retry pause, the pause before a restart) are plain
// sleeps, never on the loop's thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "support/error.hpp"

namespace orvella {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root: never cancelled by anyone else, no deadline. Cancel it with cancel().
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withTimeout(const Context& parent, Clock::duration timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  void cancel() const;
  bool cancelled() const;  // cancel() was called on this context or an ancestor
  bool expired() const;    // the deadline has passed
  bool done() const { return cancelled() || expired(); }
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt without deadline; zero when passed).
  std::optional<Clock::duration> remaining() const;
  // "context canceled" or "context deadline exceeded"; nullopt while still live.
  std::optional<Error> err() const;
  std::stop_token token() const;

  // Sleeps for the duration; true when it passed in full, false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  // Waits on cv (with lk held) until pred() holds or the context ends; returns pred().
  template <class Pred>
  bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Pred pred) const {
    auto dl = deadline();
    if (dl) return cv.wait_until(lk, token(), *dl, pred);
    return cv.wait(lk, token(), pred);
  }
  template <class Pred>
  bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Clock::duration d,
               Pred pred) const {
    auto until = Clock::now() + d;
    auto dl = deadline();
    if (dl && *dl < until) until = *dl;
    return cv.wait_until(lk, token(), until, pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvella
