#pragma once
// Progress of a long-running loop, as the service manager's watchdog judges it. A loop beats when
// it completes a step and at least once per tick while it waits for work or sleeps through a
// back-off, so an idle loop still counts as alive; a loop stuck in a step, or waiting somewhere that
// does not beat, stops beating. The watchdog (support/service.hpp) keeps the service alive only
// while every loop it watches has beaten recently.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/context.hpp"

namespace orvella {

class Liveness {
 public:
  Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  void beat();
  Clock::duration sinceLastBeat() const;

  // The longest an idle loop goes between beats; set before the loop starts (safe at any time).
  Clock::duration tick() const;
  void setTick(Clock::duration tick);

  // Sleeps like ctx.sleepFor(d), beating at least every tick; false when ctx ended first.
  bool sleepFor(const Context& ctx, Clock::duration d);

  // Waits like ctx.wait (until pred() holds or ctx ends; returns pred()), beating every tick.
  template <class Pred>
  bool wait(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Pred pred) {
    for (;;) {
      beat();
      if (ctx.waitFor(cv, lk, tick(), pred)) return true;
      if (ctx.done()) return pred();
    }
  }

  // While a Binding lives, noteProgress() on the thread that made it beats this liveness. A loop
  // binds itself, so steps that belong to other components can report progress without knowing
  // which loop runs them.
  class Binding {
   public:
    explicit Binding(Liveness& liveness);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    Liveness* previous_;
  };

  // The liveness bound to the calling thread, or null.
  static Liveness* current();

 private:
  std::atomic<Clock::rep> lastBeat_;
  std::atomic<Clock::rep> tick_;
};

// Beats the liveness bound to the calling thread; does nothing on any other thread. For long
// steps of a watched loop that are made of smaller ones (one beat per downloaded piece).
void noteProgress();

}  // namespace orvella
