#pragma once
// The gateway connection as the agent sees it: one WebSocket, used from several tasks and from the
// event loop. The implementation runs every stream operation on the loop, so the calls below are
// safe from any thread; the session serialises writers on top of that.
//
// Frames travel through queues, so neither side waits for the loop on every frame: a write returns
// once its frame is queued (in order), a read takes the next frame already read ahead. The calls
// that wait (readMessage, a write into a full queue, flush) never wait on the loop's own thread:
// there a write is queued beyond the limit and flush takes what has been written so far; a
// blocking read belongs on another thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/error.hpp"

namespace orvella {

// The largest incoming message: far above anything the gateway sends, far below what a small
// board can hold. A larger one fails the read with "websocket: read limit exceeded" and closes the
// connection with code 1009.
inline constexpr std::size_t kMaxIncomingMessageBytes = 16u << 20;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues one text frame; frames go out in the order queued. Fails at once once the connection
  // is closed or an earlier write failed (with that write's error); waits only while several MiB
  // are still unwritten (a peer that stopped reading).
  virtual Status writeText(std::string_view payload) = 0;
  // Reads one data frame (text or binary); answers control frames on the way.
  virtual Result<std::string> readMessage() = 0;
  // From now on every data message goes to onMessage on the loop, in order, the ones already read
  // ahead first, until the read side ends: then onMessage is called once more with the read's
  // error. readMessage is not used after this.
  virtual void receive(std::function<void(Result<std::string>)> onMessage) = 0;
  // A read still waiting when the deadline passes fails with "i/o timeout" and closes the
  // connection; nullopt clears the deadline.
  virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Waits until every queued frame has been written, a write failed, the connection was closed or
  // limit passed; true when everything queued was written.
  virtual bool flush(Clock::duration limit) = 0;
  // Closes the network connection at once, without a close frame; frames not yet written are
  // dropped, and a blocked read returns an error, as does every later read and write.
  virtual void close() = 0;
};

}  // namespace orvella
