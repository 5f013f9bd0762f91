#pragma once
// The gateway session's waits between connection attempts. A fleet behind one gateway loses its
// connections at the same moment when the gateway restarts; fixed waits would bring every device
// back in the same second, and the heartbeats would stay in step from then on. The waits are
// therefore drawn at random: after a lost connection uniformly in [1 s, 10 s]; after a failed
// attempt (or a device the gateway does not accept) uniformly in [nominal/2, nominal], where the
// nominal delay doubles 5, 10, 20, 40 s and is capped at 60 s before the draw, so the devices
// that reach the cap do not line up again there.
//
// Threading: one instance belongs to the gateway session on the event loop; it is not synchronised.
#include <chrono>
#include <cstdint>
#include <random>

namespace orvella {

// The nominal delay after next: twice delay, at most 60 s.
std::chrono::nanoseconds nextReconnectDelay(std::chrono::nanoseconds delay);

// A seed that differs between processes, also between processes started in the same second
// (kernel randomness mixed with the process id and the monotonic clock).
uint64_t processRandomSeed();

class ReconnectBackoff {
 public:
  static constexpr std::chrono::nanoseconds kStartDelay = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds kLostMin = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kLostMax = std::chrono::seconds(10);

  explicit ReconnectBackoff(uint64_t seed = processRandomSeed());

  // Fixed waits (5 s after a lost connection, the nominal delay itself after a failure) instead
  // of drawn ones: only for comparing a fleet's reconnection with and without the spread.
  void setFixed(bool fixed) { fixed_ = fixed; }

  // The wait after an established connection ended. Leaves the nominal delay as it is.
  std::chrono::nanoseconds afterLost();
  // The wait after a failed attempt or an unregistered device: drawn from the nominal delay as it
  // is, which then doubles.
  std::chrono::nanoseconds afterFailure();
  // After every successful connect: the nominal delay starts at 5 s again.
  void reset() { nominal_ = kStartDelay; }

  std::chrono::nanoseconds nominal() const { return nominal_; }

 private:
  std::chrono::nanoseconds draw(std::chrono::nanoseconds low, std::chrono::nanoseconds high);

  std::mt19937_64 rng_;
  std::chrono::nanoseconds nominal_ = kStartDelay;
  bool fixed_ = false;
};

}  // namespace orvella
