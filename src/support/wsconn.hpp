#pragma once
// The gateway connection as the agent sees it: one WebSocket, used from several tasks. The
// implementation runs every operation on its own I/O thread, so the calls below are safe from any
// thread; writers are serialised by the agent's connMutex on top of that.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/error.hpp"

namespace orvella {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Writes one text frame.
  virtual Status writeText(std::string_view payload) = 0;
  // Reads one data frame (text or binary); answers control frames on the way.
  virtual Result<std::string> readMessage() = 0;
  // A read still waiting when the deadline passes fails; nullopt clears the deadline.
  virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Closes the network connection at once, without a close frame; a blocked read returns an error.
  virtual void close() = 0;
};

}  // namespace orvella
