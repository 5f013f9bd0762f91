#include "reconnect_backoff.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <ctime>

namespace orvella {

std::chrono::nanoseconds nextReconnectDelay(std::chrono::nanoseconds delay) {
  return delay * 2 < ReconnectBackoff::kMaxDelay ? delay * 2 : ReconnectBackoff::kMaxDelay;
}

uint64_t processRandomSeed() {
  std::array<uint32_t, 4> words{};
  // getrandom only fails before the kernel's pool is initialised or when interrupted; the process
  // id and the clock still separate two processes then.
  if (getrandom(words.data(), sizeof(uint32_t) * 2, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(uint32_t) * 2)) {
    words[0] = 0;
    words[1] = 0;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  words[2] = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(now.tv_sec);
  words[3] = static_cast<uint32_t>(now.tv_nsec);
  std::seed_seq seq(words.begin(), words.end());
  std::array<uint32_t, 2> out{};
  seq.generate(out.begin(), out.end());
  return (static_cast<uint64_t>(out[0]) << 32) | out[1];
}

ReconnectBackoff::ReconnectBackoff(uint64_t seed) : rng_(seed) {}

std::chrono::nanoseconds ReconnectBackoff::draw(std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
  std::uniform_int_distribution<int64_t> pick(low.count(), high.count());
  return std::chrono::nanoseconds(pick(rng_));
}

std::chrono::nanoseconds ReconnectBackoff::afterLost() {
  if (fixed_) return kStartDelay;
  return draw(kLostMin, kLostMax);
}

std::chrono::nanoseconds ReconnectBackoff::afterFailure() {
  const std::chrono::nanoseconds nominal = nominal_;
  nominal_ = nextReconnectDelay(nominal_);
  if (fixed_) return nominal;
  return draw(nominal / 2, nominal);
}

}  // namespace orvella
