#pragma once
// Proof of play: the slideshow player reports every item it shows on a local socket, one
// connection per report; each report is on disk before the agent closes that connection, and goes
// to the gateway as "media_played" as soon as a connection takes it. Delivery is at least once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// Proof of play. Owns: the pending reports (in memory and in the pending file), the listener on
// the playback socket and its connections, the merging of flushes. Uses: MessageSender and
// MessageWriteBarrier (the gateway connection), ShutdownFlag. Implements PlaybackReportFlusher for
// the session's connection attempts.
//
// Threading: the accepts and the reads of the playback socket run on the agent's loop. A report
// that a connection brings is written to the pending file and flushed by a job of the blocking
// pool (the file is synchronised to storage, which can stall for long on a memory card, and a
// flush waits for the loop to write its messages), which posts the connection's close back to
// the loop.
//
// Every report not yet sent is in the pending file at every instant: appends and the rewrite or
// removal of the file happen under the same lock as the changes of the list they mirror, so no
// append can slip between a flush's look at the list and its rewrite of the file.
class PlaybackReports final : public PlaybackReportFlusher {
 public:
  // At most this many connections are handled at once (their reports included); further ones wait
  // in the socket's backlog.
  static constexpr std::size_t kMaxConnections = 16;
  // A connection that has sent no complete line by then is closed without a report.
  static constexpr std::chrono::seconds kConnectionReadLimit{10};

  PlaybackReports(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, MessageSender& sender,
                  MessageWriteBarrier& written, const ShutdownFlag& shutdown);
  // Stops the listener, closes the connections being handled and waits for their reports; the
  // loop must be running when a listener or a connection was started.
  ~PlaybackReports();
  PlaybackReports(const PlaybackReports&) = delete;
  PlaybackReports& operator=(const PlaybackReports&) = delete;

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

  // Appends the report to the list and the file; fails when it is in the list only.
  Status recordLocked(const PlaybackLogEntry& entry);
  Status appendLocked(const PlaybackLogEntry& entry);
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

  // guards pendingPlaybackLogs_, nextSeq_ and the pending file: held to change the list together
  // with the file (append, rewrite, removal) and to copy from it, never while a message is sent.
  mutable std::mutex playbackLogMutex_;
  std::deque<PendingReport> pendingPlaybackLogs_;
  uint64_t nextSeq_ = 1;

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
  std::size_t connectionsRunning_ = 0;  // taken and not yet closed, their report jobs included

  // Loop only.
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  std::set<std::shared_ptr<Connection>> connections_;
};

}  // namespace orvella
