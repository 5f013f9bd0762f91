#pragma once
// Proof of play: the slideshow player reports every item it shows on a local socket, one
// connection per report; before the agent closes that connection each report is either in the
// gateway connection's socket buffer or on disk, and it goes to the gateway as "media_played" as
// soon as a connection takes it. Delivery is at least once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/timetext.hpp"
#include "types.hpp"

namespace orvella {

// The longest line taken from a player's connection or from the pending file, line feed included.
inline constexpr std::size_t kMaxPlaybackLineBytes = 64 * 1024;

// Where the first line of what a peer has sent so far stands. A line feed ends a line, and so does
// the end of the connection (ended); a carriage return before its end is dropped. No line: the peer
// ended without sending anything, or the line does not fit in kMaxPlaybackLineBytes.
struct FirstLine {
  enum class State { Line, NeedMore, NoLine };
  State state = State::NeedMore;
  std::string_view line;  // valid for State::Line, a view into received
};
FirstLine scanFirstLine(std::string_view received, bool ended);

// A report as the player sends it: a JSON object with "fileId" and an RFC 3339 "playedAt" (absent
// or null: the zero time); other keys are ignored, keys match without regard to letter case.
Result<PlaybackLogEntry> decodePlaybackLogEntry(std::string_view text);
// "playedAt" as written everywhere: RFC 3339 with the fraction digits needed and the offset the
// report came with; the zero time is "0001-01-01T00:00:00Z".
std::string formatPlayedAt(const PlaybackLogEntry& entry);
// One line of the pending file: {"fileId":...,"playedAt":...} and a line feed.
std::string encodePlaybackLogLine(const PlaybackLogEntry& entry);
// The "data" of "media_played": {"deviceId":...,"fileId":...,"playedAt":...}.
std::string encodeMediaPlayed(const std::string& deviceID, const PlaybackLogEntry& entry);

// Proof of play. Owns: the pending reports (in memory and in the pending file), the reports
// recently written to the gateway connection, the listener on the playback socket and its
// connections, the merging of flushes. Uses: MessageSender and MessageWriteBarrier (the gateway
// connection), ShutdownFlag. Implements PlaybackReportFlusher for the session.
//
// A report the player hands over while the gateway connection takes messages goes to it at once,
// from the loop, and the player's connection closes once the report's frame is in the socket's
// buffer: from there the kernel delivers it even if the agent is killed, and the card is not
// written. A report that cannot be handed over so (no connection, older reports still pending,
// the queue full, not written within kHandOverLimit) is appended to the pending file and
// synchronised to storage before its connection closes; reports that arrive together share one
// synchronisation. That happens in a task (storage can stall for long on a memory card), which
// posts the closes back to the loop.
//
// A gateway that stopped reading still acknowledges bytes until its buffers fill, and one that
// restarts drops what it had not read: a report written to a connection that ends within
// kResendWindow after the write is put into the pending file again when the connection ends, and
// goes out with the flush after the next registration (at least once; the gateway may see it
// twice).
//
// Every report in the pending list is in the pending file: appends and the rewrite or removal of
// the file happen under the same lock as the changes of the list they mirror, so no append can
// slip between a flush's look at the list and its rewrite of the file.
class PlaybackReports final : public PlaybackReportFlusher {
 public:
  // At most this many connections are handled at once (their reports included); further ones wait
  // in the socket's backlog.
  static constexpr std::size_t kMaxConnections = 16;
  // A connection that has sent no complete line by then is closed without a report.
  static constexpr std::chrono::seconds kConnectionReadLimit{10};
  // How long a report handed to the gateway connection may take to reach the socket's buffer
  // before it goes to the pending file instead. A frame is written within milliseconds unless it
  // waits behind large results on a slow link; the player waits about 2 s for its connection to
  // close, which leaves the fallback's synchronisation most of that.
  static constexpr std::chrono::milliseconds kHandOverLimit{500};
  // A connection that ends within this time after a report was written to it may have lost it.
  // Every way a connection dies without taking our bytes is noticed within 60 s of the write:
  // the stall limit (45 s, looked at every 5 s) counts from the last byte the peer acknowledged,
  // TCP's user timeout (60 s) from the first byte left unacknowledged, keep-alive probing ends a
  // silent peer's link after 60 s; twice that allows for a loop busy with other work.
  static constexpr std::chrono::seconds kResendWindow{120};
  // Beyond this many reports awaiting the end of that window, new ones take the pending file: a
  // player that reports far more often than it shows items does not grow memory without bound.
  static constexpr std::size_t kMaxRecentReports = 4096;

  PlaybackReports(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, MessageSender& sender,
                  MessageWriteBarrier& written, const ShutdownFlag& shutdown,
                  Clock::duration resendWindow = kResendWindow);
  // Stops the listener, closes the connections being handled and waits for their reports; the
  // loop must be running when a listener or a connection was started.
  ~PlaybackReports();
  PlaybackReports(const PlaybackReports&) = delete;
  PlaybackReports& operator=(const PlaybackReports&) = delete;

  // Every valid report is also the player's sign of life for sink (set once, before the listener
  // starts; told on the loop's thread).
  void setPlayerReportSink(PlayerReportSink* sink) { reportSink_ = sink; }
  // Listens on the playback socket and returns; the connections are accepted on the loop from
  // then on. Returns without a listener when it cannot be set up (logged). Any thread.
  void startPlaybackSocketListener();
  // Closes the listener and removes the socket file; nothing when none listens. Any thread; runs
  // on the loop and waits (at most a second) for it.
  void stopPlaybackSocketListener();
  // Takes the first line of an accepted connection as a report, on the loop; closes fd on every
  // way out, after the report is on disk. Any thread; returns at once.
  void handlePlaybackConnection(int fd);
  // Loads the pending file into the pending list; once, before the listener and the session start.
  void loadPendingPlaybackLogsFromFile();
  // Records the report (list and file) and flushes. Blocks: never on the loop.
  void reportMediaPlayed(const std::string& fileID, SysTime playedAt, int32_t utcOffsetSeconds = 0);
  // Appends one line to the pending file and flushes it to storage before returning.
  Status appendPlaybackLogToFile(const PlaybackLogEntry& entry);
  // Blocks until a pass that began after the call has ended: never on the loop.
  void tryFlushPlaybackLogs() override;
  // Puts the reports written to the connection within kResendWindow (and those still being
  // handed to it) into the pending list and file, in a task; their players' connections close
  // once they are on disk.
  void gatewayConnectionEnded() override;

  // The pending reports in order of arrival (for tests and diagnostics).
  std::vector<PlaybackLogEntry> pendingPlaybackLogs() const;
  // True while the listener accepts connections (for tests).
  bool listening() const;

 private:
  struct PendingReport {
    uint64_t seq;  // order of arrival; the list is sorted by it
    PlaybackLogEntry entry;
  };
  struct Connection;
  // A report written (or being written) to the current gateway connection and not in the file.
  struct SentReport {
    uint64_t id;  // matches the write's confirmation
    PlaybackLogEntry entry;
    std::optional<Clock::time_point> writtenAt;  // none: handed over, not yet confirmed
    std::shared_ptr<Connection> player;          // waits for the confirmation (loop only)
  };
  struct ToStore {
    PlaybackLogEntry entry;
    std::shared_ptr<Connection> player;  // closed once the report is on disk; may be null
  };

  // Appends the reports to the list and the file (one synchronisation); fails when they are in the
  // list only.
  Status recordLocked(const std::vector<PlaybackLogEntry>& entries);
  // Appends bytes to the pending file through the descriptor kept open for it, and synchronises.
  Status appendLocked(std::string_view bytes);
  void closeAppendFileLocked();
  void notePendingLocked() { pendingCount_ = pendingPlaybackLogs_.size(); }
  // Loop only: hands the player's report to the gateway connection; false when it cannot take it.
  bool handOver(const std::shared_ptr<Connection>& conn, const PlaybackLogEntry& entry);
  void handOverSettled(const std::shared_ptr<Connection>& conn, uint64_t id, bool written);
  // Stores the reports in the pending file in a task, then closes their players' connections and,
  // with flush, flushes. Any thread.
  void store(std::vector<ToStore> reports, bool flush = true);
  void storeQueued(bool mayFlush = true);
  void closePlayers(std::vector<std::shared_ptr<Connection>> players);
  // Starts fn as a task the destructor waits for; false when none could be started.
  bool startCounted(const char* name, std::function<void()> fn);
  // Merges flush requests into one pass at a time; with wait, returns once a pass that began after
  // the request has ended.
  void requestFlush(bool wait);
  void flushPass();

  // Loop only.
  void adoptListener(int fd);
  void acceptNext();
  void adoptConnection(boost::asio::local::stream_protocol::socket socket);
  void readFirstLine(const std::shared_ptr<Connection>& conn);
  void takeLine(const std::shared_ptr<Connection>& conn, std::string_view line);
  void finishConnection(const std::shared_ptr<Connection>& conn);
  void closeListener();
  // Runs fn on the loop and waits for it (at most limit; at once on the loop's own thread).
  bool onLoop(std::function<void()> fn, Clock::duration limit);

  boost::asio::io_context& loop_;
  const Paths& paths_;
  const std::string deviceID_;
  MessageSender& sender_;
  MessageWriteBarrier& written_;
  const ShutdownFlag& shutdown_;
  PlayerReportSink* reportSink_ = nullptr;
  const Clock::duration resendWindow_;

  // guards pendingPlaybackLogs_, nextSeq_ and the pending file: held to change the list together
  // with the file (append, rewrite, removal) and to copy from it, never while a message is sent.
  mutable std::mutex playbackLogMutex_;
  std::deque<PendingReport> pendingPlaybackLogs_;
  uint64_t nextSeq_ = 1;
  int appendFd_ = -1;  // the pending file, open for appends while it exists
  std::atomic<std::size_t> pendingCount_{0};  // the list's size, for a look without the lock

  // guards the three below; never held while anything is written or waited for.
  std::mutex recentMutex_;
  std::deque<SentReport> recent_;
  uint64_t nextSentID_ = 1;
  uint64_t connectionEnds_ = 0;

  std::mutex storeMutex_;  // guards the three below
  std::vector<ToStore> toStore_;
  bool storing_ = false;  // a task takes toStore_
  bool flushAfterStore_ = false;

  std::mutex flushMutex_;  // guards the three below; never held while a pass runs
  std::condition_variable flushDone_;
  bool flushRunning_ = false;
  uint64_t flushRequested_ = 0;  // requests so far
  uint64_t flushCovered_ = 0;    // requests that a finished pass began after

  // guards the listener state below: written on the loop, read by listening() and waited for by
  // the destructor.
  mutable std::mutex listenerMutex_;
  std::condition_variable listenerChanged_;
  bool listening_ = false;
  bool acceptPending_ = false;
  bool loopUsed_ = false;  // a listener or a connection was handed to the loop
  std::size_t connectionsRunning_ = 0;  // taken and not yet closed, their report tasks included
  std::size_t tasksRunning_ = 0;        // started by startCounted and not yet ended

  // Loop only.
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  std::set<std::shared_ptr<Connection>> connections_;
};

}  // namespace orvella
