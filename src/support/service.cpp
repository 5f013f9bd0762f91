#include "support/service.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

namespace orvella {

void notifyServiceReady() { (void)sd_notify(0, "READY=1"); }

void notifyServiceStopping() { (void)sd_notify(0, "STOPPING=1"); }

std::optional<Clock::duration> serviceWatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec));
}

Clock::duration serviceWatchdogPeriod(Clock::duration interval) { return interval / 4; }

namespace {

struct WatchdogTimer {
  boost::asio::steady_timer timer;
  Clock::duration period;

  void arm(std::shared_ptr<WatchdogTimer> self) {
    timer.expires_after(period);
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      (void)sd_notify(0, "WATCHDOG=1");
      self->arm(self);
    });
  }
};

}  // namespace

void startServiceWatchdog(boost::asio::io_context& loop, Clock::duration interval) {
  auto w = std::make_shared<WatchdogTimer>(WatchdogTimer{boost::asio::steady_timer(loop), serviceWatchdogPeriod(interval)});
  w->arm(w);
}

}  // namespace orvella
