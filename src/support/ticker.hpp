#pragma once
// The one periodic job of the agent: a timer of the event loop whose step runs on the agent's
// blocking pool (support/task.hpp), so the loop never waits for it and no tick creates a thread. Ticks keep a fixed period from the first one; steps never
// overlap, and ticks missed while a step ran long are dropped (at most one is due at once).
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "support/context.hpp"

namespace orvella {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // How the ticks ended: ctx ended (while waiting or during a step), or a step said to stop.
  enum class End { ContextEnded, Stopped };
  // The tick after a step whose tick was due at scheduled and that ended at now. The default:
  // scheduled + period, or now when that has passed.
  using NextTick = std::function<Clock::time_point(Clock::time_point scheduled, Clock::time_point now)>;

  // Ticks from firstIn on, then every period, until ctx ends or step returns false. step runs on
  // the pool as a job named name and is given the time its tick was due. onEnd runs once on the
  // loop's thread, after the last step has returned.
  static std::shared_ptr<Ticker> start(boost::asio::io_context& loop, const Context& ctx, std::string name,
                                       Clock::duration firstIn, Clock::duration period, std::function<bool(Clock::time_point)> step,
                                       std::function<void(End)> onEnd = {}, NextTick nextTick = {});

  // Waits (on any thread but the loop's) until onEnd has run or limit passed; true when it has.
  bool awaitEnd(Clock::duration limit);

  Ticker(boost::asio::io_context& loop, const Context& ctx, std::string name, Clock::duration period,
         std::function<bool(Clock::time_point)> step, std::function<void(End)> onEnd, NextTick nextTick);

 private:
  void arm();
  void tick();
  void end(End how);
  void advance();

  boost::asio::io_context& loop_;
  const Context ctx_;
  const std::string name_;
  const Clock::duration period_;
  const std::function<bool(Clock::time_point)> step_;
  const std::function<void(End)> onEnd_;
  const NextTick nextTick_;

  // Loop only.
  boost::asio::steady_timer timer_;
  Clock::time_point next_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;

  std::mutex m_;
  std::condition_variable endedCv_;
  bool ended_ = false;  // guarded by m_
};

}  // namespace orvella
