#include "support/liveness.hpp"

#include <algorithm>

namespace orvella {

namespace {

using namespace std::chrono_literals;

// Without a watchdog nobody reads the beats; an idle loop still wakes now and then, cheaply.
constexpr Clock::duration kDefaultTick = 30s;

thread_local Liveness* boundLiveness = nullptr;

}  // namespace

Liveness::Liveness() : lastBeat_(Clock::now().time_since_epoch().count()), tick_(kDefaultTick.count()) {}

void Liveness::beat() { lastBeat_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

Clock::duration Liveness::sinceLastBeat() const {
  return Clock::now() - Clock::time_point(Clock::duration(lastBeat_.load(std::memory_order_relaxed)));
}

Clock::duration Liveness::tick() const { return Clock::duration(tick_.load(std::memory_order_relaxed)); }

void Liveness::setTick(Clock::duration tick) {
  tick_.store(std::max<Clock::duration>(tick, 1ms).count(), std::memory_order_relaxed);
}

bool Liveness::sleepFor(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    beat();
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (!ctx.sleepFor(std::min(left, tick()))) return false;
  }
}

Liveness::Binding::Binding(Liveness& liveness) : previous_(boundLiveness) { boundLiveness = &liveness; }

Liveness::Binding::~Binding() { boundLiveness = previous_; }

Liveness* Liveness::current() { return boundLiveness; }

void noteProgress() {
  if (Liveness* l = boundLiveness) l->beat();
}

}  // namespace orvella
