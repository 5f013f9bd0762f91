#pragma once
// The gateway connection as the agent sees it: one WebSocket whose stream, outgoing queue and
// timers belong to the event loop it was dialled on. Any thread may hand it a frame: the call
// checks what it can at once (closed, queue bound) and posts the frame to the loop; it never waits,
// neither for the loop nor for the peer. The loop writes one frame at a time, choosing the next by
// the lanes below, so that a peer that reads slowly delays the small answers only by the frame on
// the wire, never by a queue of large results.
//
// Incoming frames are read ahead into a queue: readMessage takes the next one (a blocking read
// belongs on a thread other than the loop's), receive() hands every later one to the loop.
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

// How an outgoing frame waits for its turn while the peer is slow to take them.
enum class SendLane {
  // Answers to the peer's own messages (pong, ack, signalling): ahead of every frame not yet
  // begun. Bounded by kReplyLaneBytes; beyond it a frame is refused (the peer floods us).
  Reply,
  // Periodic state (heartbeat, listPlaying): a frame of the same slot that is still waiting is
  // replaced by the newer one, in its place, so the lane never holds more than one per slot.
  Latest,
  // Everything else (results, reports), in the order handed over. The lane holds at most
  // kInTurnLaneBytes; one frame larger than that is taken only into an empty lane. Beyond the
  // bound a frame is refused with WebSocketErrc::QueueFull rather than held without limit.
  InTurn,
};

inline constexpr std::size_t kReplyLaneBytes = 1u << 20;
// Enough for the largest command result (two outputs of at most 16 MiB each, as JSON) to wait
// beside a few ordinary ones; small against the memory of the boards the agent runs on.
inline constexpr std::size_t kInTurnLaneBytes = 40u << 20;
// A connection that has taken not a single byte for this long while bytes wait for it is judged
// stalled and closed (WebSocketErrc::Stalled), so the session reconnects. Far longer than the
// pauses of a congested mobile link (seconds); far below the service watchdog (10 min). Below the
// dead-link detection's TCP user timeout (60 s, which recent kernels also apply to a window held
// at zero) by more than the check's period (5 s): the connection is named stalled here rather
// than ending in a bare "connection timed out" a little later, and without that detection (or on
// a kernel whose zero-window probes ignore it) this limit is the only one.
inline constexpr std::chrono::seconds kStallLimit{45};

struct OutgoingFrame {
  std::string text;
  SendLane lane = SendLane::InTurn;
  std::string slot;  // Latest only: frames of one slot replace each other
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Hands one text frame over for writing, from any thread; never waits. Fails at once once the
  // connection is closed, closing or an earlier write failed (WebSocketErrc::Closed, or that
  // write's error), and when the frame's lane is full (WebSocketErrc::QueueFull). A frame taken
  // here is written unless the connection ends first.
  virtual Status send(OutgoingFrame frame) = 0;
  // Calls done on the loop once every frame taken before this call (from this thread) has been
  // written (true), or once the connection ended or a write failed first (false). A frame that
  // a newer one of its slot replaced counts as written with it.
  virtual void whenWritten(std::function<void(bool written)> done) = 0;
  // Waits up to limit for whenWritten's answer; false also when limit passed. On the loop's own
  // thread it does not wait: true only when nothing is queued.
  virtual bool flush(Clock::duration limit) = 0;
  // Reads one data frame (text or binary); answers control frames on the way. Blocks: never on the
  // loop's thread.
  virtual Result<std::string> readMessage() = 0;
  // From now on every data message goes to onMessage on the loop, in order, the ones already read
  // ahead first, until the read side ends: then onMessage is called once more with the read's
  // error. readMessage is not used after this.
  virtual void receive(std::function<void(Result<std::string>)> onMessage) = 0;
  // A read still waiting when the deadline passes fails with "i/o timeout" and closes the
  // connection; nullopt clears the deadline.
  virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Closes the network connection at once, without a close frame; frames not yet written are
  // dropped, and a blocked read returns an error, as does every later read and write.
  virtual void close() = 0;
  // Takes no further frame, writes what is queued, then closes like close(); after limit it
  // closes with whatever is still queued. Returns at once.
  virtual void closeWhenWritten(Clock::duration limit) = 0;
};

}  // namespace orvella
