#include "support/context.hpp"

#include <functional>

namespace orvella {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while the child lives
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  std::stop_source child = s->source;
  s->link.emplace(parent.state_->source.get_token(), std::function<void()>([child]() mutable {
                    child.request_stop();
                  }));
  return Context(std::move(s));
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { state_->source.request_stop(); }
bool Context::cancelled() const { return state_->source.stop_requested(); }
bool Context::expired() const { return state_->deadline && Clock::now() >= *state_->deadline; }
std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }
std::stop_token Context::token() const { return state_->source.get_token(); }

std::optional<Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::optional<Error> Context::err() const {
  if (cancelled()) return Error("context canceled");
  if (expired()) return Error("context deadline exceeded");
  return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  const auto until = Clock::now() + d;
  waitFor(cv, lk, d, [] { return false; });
  return !cancelled() && Clock::now() >= until;
}

}  // namespace orvella
