#pragma once
// TV power over HDMI-CEC: the poller that keeps the last known power state, and the reading of
// cec-client's answer.
#include <boost/asio/io_context.hpp>
#include <shared_mutex>
#include <string_view>

#include "interfaces.hpp"
#include "support/context.hpp"

namespace orvella {

// Whether cec-client's output (already lower-cased) reports the TV as on: the text after the first
// "power status:" up to the end of its line is "on", begins with "on" and a blank or tab, or
// contains " to on" (a TV waking up).
bool parseCECPowerFromOutput(std::string_view lowerOutput);

// The CEC poller. Owns: the last answer of the TV and its lock. Uses: nothing of other components.
class CecPoller final : public TvPower {
 public:
  explicit CecPoller(boost::asio::io_context& loop) : loop_(loop) {}
  CecPoller(const CecPoller&) = delete;
  CecPoller& operator=(const CecPoller&) = delete;

  // Polls at once and then every 30 s on a timer of the loop, each poll a job of the blocking
  // pool, until ctx ends; returns at once.
  void startCECPoller(const Context& ctx);
  // Asks the TV now, stores the answer for getCECPowerStatus and returns it.
  bool refreshCECPowerStatus() override;
  // The last polled answer; false before the first poll has finished. Never waits for the TV.
  bool getCECPowerStatus() const override;

 private:
  boost::asio::io_context& loop_;
  mutable std::shared_mutex mutex_;  // guards powerOn_ and statePresent_; never held while cec-client runs
  bool powerOn_ = false;
  bool statePresent_ = false;
};

}  // namespace orvella
