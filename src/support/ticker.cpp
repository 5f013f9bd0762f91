#include "support/ticker.hpp"

#include <boost/asio/post.hpp>

#include "support/task.hpp"

namespace orvella {

Ticker::Ticker(boost::asio::io_context& loop, const Context& ctx, std::string name, Clock::duration period,
               std::function<bool(Clock::time_point)> step, std::function<void(End)> onEnd, NextTick nextTick)
    : loop_(loop),
      ctx_(ctx),
      name_(std::move(name)),
      period_(period),
      step_(std::move(step)),
      onEnd_(std::move(onEnd)),
      nextTick_(std::move(nextTick)),
      timer_(loop) {}

std::shared_ptr<Ticker> Ticker::start(boost::asio::io_context& loop, const Context& ctx, std::string name,
                                      Clock::duration firstIn, Clock::duration period, std::function<bool(Clock::time_point)> step,
                                      std::function<void(End)> onEnd, NextTick nextTick) {
  auto t = std::make_shared<Ticker>(loop, ctx, std::move(name), period, std::move(step), std::move(onEnd),
                                    std::move(nextTick));
  const auto first = Clock::now() + firstIn;
  boost::asio::post(loop, [t, first] {
    t->next_ = first;
    // The end of the context cuts a wait short; the timer's handler then ends the ticks.
    std::weak_ptr<Ticker> weak = t;
    t->onCancel_.emplace(t->ctx_.token(), std::function<void()>([weak] {
      if (auto self = weak.lock()) boost::asio::post(self->loop_, [self] { self->timer_.cancel(); });
    }));
    t->arm();
  });
  return t;
}

void Ticker::arm() {
  if (ctx_.done()) return end(End::ContextEnded);
  timer_.expires_at(next_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
    if (self->ctx_.done()) return self->end(End::ContextEnded);
    self->tick();
  });
}

void Ticker::tick() {
  auto self = shared_from_this();
  // The ticker (its timer belongs to the loop) moves back to the loop with the post: the job must
  // not hold the last reference, or the timer could be destroyed here after its loop is gone.
  runBlocking(name_, [self, due = next_]() mutable {
    const bool more = self->step_(due);
    auto& loop = self->loop_;
    boost::asio::post(loop, [self = std::move(self), more] {
      if (!more) return self->end(End::Stopped);
      self->advance();
      self->arm();
    });
  });
}

void Ticker::advance() {
  const auto now = Clock::now();
  if (nextTick_) {
    next_ = nextTick_(next_, now);
    return;
  }
  next_ += period_;
  if (next_ < now) next_ = now;
}

void Ticker::end(End how) {
  onCancel_.reset();
  if (onEnd_) onEnd_(how);
  std::lock_guard lk(m_);
  ended_ = true;
  endedCv_.notify_all();
}

bool Ticker::awaitEnd(Clock::duration limit) {
  std::unique_lock lk(m_);
  return endedCv_.wait_for(lk, limit, [&] { return ended_; });
}

}  // namespace orvella
