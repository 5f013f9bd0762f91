#include "playback_reports.hpp"

#include <fcntl.h>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <cerrno>
#include <cstring>

#include "support/fileutil.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
#include "envelope.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Reports copied from the list per look at it during a flush: a backlog of many thousands is sent
// without a second copy of it in memory, and the lock is never held for long.
constexpr std::size_t kFlushBatch = 256;
// How long a flush waits for its messages to leave the process before it counts them as unsent.
constexpr auto kWriteConfirmLimit = 30s;
// Out of descriptors or memory, accepting again at once would only fail again at full speed.
constexpr auto kAcceptRetryPause = 100ms;

// The offset of a text that parseRFC3339 accepted: it ends in "Z" or in "+hh:mm" / "-hh:mm".
int32_t zoneOffsetOf(std::string_view text) {
  if (text.size() < 6 || text.back() == 'Z') return 0;
  const std::string_view z = text.substr(text.size() - 6);
  const int minutes = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[4] - '0') * 10 + (z[5] - '0');
  return (z[0] == '-' ? -60 : 60) * minutes;
}

std::string formatPlayedAtSeconds(const PlaybackLogEntry& entry) {
  if (entry.PlayedAt == SysTime::min()) return std::string(kZeroTime);
  return formatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(entry.PlayedAt), entry.PlayedAtOffset);
}

Result<int> listenUnix(const std::string& path) {
  const auto failed = [&](const char* step, int err) {
    return tl::unexpected(Error("listen unix " + path, Error(step, errnoError(err))));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return failed("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failed("listen", err);
  }
  return fd;
}

}  // namespace

FirstLine scanFirstLine(std::string_view received, bool ended) {
  const auto dropCR = [](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  };
  const std::size_t nl = received.find('\n');
  if (nl != std::string_view::npos && nl < kMaxPlaybackLineBytes)
    return {FirstLine::State::Line, dropCR(received.substr(0, nl))};
  if (received.size() >= kMaxPlaybackLineBytes) return {FirstLine::State::NoLine, {}};
  if (!ended) return {FirstLine::State::NeedMore, {}};
  if (received.empty()) return {FirstLine::State::NoLine, {}};
  return {FirstLine::State::Line, dropCR(received)};
}

Result<PlaybackLogEntry> decodePlaybackLogEntry(std::string_view text) {
  if (trimASCIISpace(text).empty()) return fail("unexpected end of JSON input");
  auto doc = parseJSON(text);
  if (!doc) return tl::unexpected(doc.error());
  PlaybackLogEntry entry;
  if (doc->is_null()) return entry;
  if (!doc->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into value of type PlaybackLogEntry", jsonTypeName(*doc)));
  if (auto st = decodeFields(*doc, "PlaybackLogEntry", {{"fileId", &entry.FileID}}); !st)
    return tl::unexpected(st.error());
  const ordered_json* playedAt = findKey(*doc, "playedAt");
  if (playedAt && !playedAt->is_null()) {
    if (!playedAt->is_string())
      return fail(fmt::format("json: cannot unmarshal {} into PlaybackLogEntry field playedAt of type time.Time",
                              jsonTypeName(*playedAt)));
    const auto& text = playedAt->get_ref<const std::string&>();
    auto t = parseRFC3339(text);
    if (!t) return tl::unexpected(t.error());
    entry.PlayedAt = *t;
    entry.PlayedAtOffset = zoneOffsetOf(text);
  }
  return entry;
}

std::string formatPlayedAt(const PlaybackLogEntry& entry) {
  if (entry.PlayedAt == SysTime::min()) return std::string(kZeroTime);
  return formatRFC3339Nano(entry.PlayedAt, entry.PlayedAtOffset);
}

std::string encodePlaybackLogLine(const PlaybackLogEntry& entry) {
  ordered_json out = ordered_json::object();
  out["fileId"] = entry.FileID;
  out["playedAt"] = formatPlayedAt(entry);
  return encodeJSON(out) + "\n";
}

std::string encodeMediaPlayed(const std::string& deviceID, const PlaybackLogEntry& entry) {
  ordered_json out = ordered_json::object();
  out["deviceId"] = deviceID;
  out["fileId"] = entry.FileID;
  out["playedAt"] = formatPlayedAt(entry);
  return encodeJSON(out);
}

struct PlaybackReports::Connection {
  explicit Connection(boost::asio::io_context& loop) : socket(loop), deadline(loop) {}
  boost::asio::local::stream_protocol::socket socket;
  boost::asio::steady_timer deadline;
  std::string received;
  bool ended = false;
  bool lineTaken = false;  // its report is being handled: no longer closed by the read limit
  std::array<char, 4096> buf{};
};

PlaybackReports::PlaybackReports(boost::asio::io_context& loop, const Paths& paths, std::string deviceID,
                                 MessageSender& sender, MessageWriteBarrier& written, const ShutdownFlag& shutdown)
    : loop_(loop),
      paths_(paths),
      deviceID_(std::move(deviceID)),
      sender_(sender),
      written_(written),
      shutdown_(shutdown),
      acceptor_(loop),
      acceptRetry_(loop) {}

PlaybackReports::~PlaybackReports() {
  {
    std::lock_guard lk(listenerMutex_);
    if (!loopUsed_) return;
  }
  // The loop's handlers and the report tasks use this object until they have run: everything is
  // closed on the loop, the connections end there (each after its report), and a last pass of
  // the loop runs whatever the closing queued.
  (void)onLoop(
      [this] {
        closeListener();
        // A connection whose report is under way closes after it, as always.
        for (const auto& conn : connections_) {
          if (conn->lineTaken) continue;
          boost::system::error_code ignored;
          conn->socket.close(ignored);
        }
      },
      Clock::duration::max());
  {
    std::unique_lock lk(listenerMutex_);
    listenerChanged_.wait(lk, [&] { return connectionsRunning_ == 0 && !acceptPending_; });
  }
  (void)onLoop([] {}, Clock::duration::max());
}

bool PlaybackReports::onLoop(std::function<void()> fn, Clock::duration limit) {
  if (loop_.get_executor().running_in_this_thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  boost::asio::post(loop_, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (limit == Clock::duration::max()) {
    ran.wait();
    return true;
  }
  return ran.wait_for(limit) == std::future_status::ready;
}

// ---- the listener ----

void PlaybackReports::startPlaybackSocketListener() {
  const std::string& path = paths_.playbackSocket;
  if (auto made = makeDirs(parentDir(path), 0755); !made) {
    logf("Playback-Socket Verzeichnis erstellen: {}", made.error().text());
    return;
  }
  ::unlink(path.c_str());
  auto fd = listenUnix(path);
  if (!fd) {
    logf("Playback-Socket starten: {}", fd.error().text());
    return;
  }
  {
    std::lock_guard lk(listenerMutex_);
    listening_ = true;
    loopUsed_ = true;
    // Counted from here: the destructor waits for the loop to have taken the listener.
    acceptPending_ = true;
  }
  logf("Playback-Socket lauscht auf {}", path);
  // The socket listens from here on; connections wait in its backlog until the loop accepts.
  boost::asio::post(loop_, [this, fd = *fd] { adoptListener(fd); });
}

void PlaybackReports::adoptListener(int fd) {
  {
    std::lock_guard lk(listenerMutex_);
    acceptPending_ = false;
    listenerChanged_.notify_all();
    if (!listening_) {
      // Stopped before the loop got to it.
      ::close(fd);
      return;
    }
  }
  boost::system::error_code ec;
  acceptor_.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    logf("Playback-Socket starten: {}", Error("listen unix " + paths_.playbackSocket, errnoError(ec.value())).text());
    std::lock_guard lk(listenerMutex_);
    listening_ = false;
    return;
  }
  acceptNext();
}

void PlaybackReports::acceptNext() {
  {
    std::lock_guard lk(listenerMutex_);
    // All connections taken: the next one waits in the backlog until one of them ends.
    if (!acceptor_.is_open() || acceptPending_ || connectionsRunning_ >= kMaxConnections) return;
    acceptPending_ = true;
  }
  acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::local::stream_protocol::socket socket) {
    {
      std::lock_guard lk(listenerMutex_);
      acceptPending_ = false;
      listenerChanged_.notify_all();
      // Stopped meanwhile: a connection accepted just before is closed with its socket here.
      if (!listening_) return;
      if (!ec) ++connectionsRunning_;
    }
    if (!ec) {
      adoptConnection(std::move(socket));
      return acceptNext();
    }
    if (ec == boost::asio::error::operation_aborted || shutdown_.isShuttingDown()) return;
    const int err = ec.value();
    if (err == EINTR || err == ECONNABORTED) return acceptNext();
    logf("Playback-Socket Accept: {}", Error("accept unix " + paths_.playbackSocket, errnoError(err)).text());
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return acceptNext();
    // Out of descriptors or memory, accepting again at once would only fail again at full speed.
    {
      std::lock_guard lk(listenerMutex_);
      acceptPending_ = true;
    }
    acceptRetry_.expires_after(kAcceptRetryPause);
    acceptRetry_.async_wait([this](boost::system::error_code) {
      {
        std::lock_guard lk(listenerMutex_);
        acceptPending_ = false;
        listenerChanged_.notify_all();
      }
      acceptNext();
    });
  });
}

void PlaybackReports::closeListener() {
  {
    std::lock_guard lk(listenerMutex_);
    if (!listening_) return;
    listening_ = false;
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  ::unlink(paths_.playbackSocket.c_str());
}

void PlaybackReports::stopPlaybackSocketListener() {
  {
    std::lock_guard lk(listenerMutex_);
    if (!listening_) return;
  }
  (void)onLoop([this] { closeListener(); }, 1s);
}

bool PlaybackReports::listening() const {
  std::lock_guard lk(listenerMutex_);
  return listening_;
}

// ---- one connection ----

void PlaybackReports::handlePlaybackConnection(int fd) {
  {
    std::lock_guard lk(listenerMutex_);
    loopUsed_ = true;
    ++connectionsRunning_;
  }
  boost::asio::post(loop_, [this, fd] {
    boost::asio::local::stream_protocol::socket socket(loop_);
    boost::system::error_code ec;
    socket.assign(boost::asio::local::stream_protocol(), fd, ec);
    if (!ec) return adoptConnection(std::move(socket));
    ::close(fd);
    std::lock_guard lk(listenerMutex_);
    --connectionsRunning_;
    listenerChanged_.notify_all();
  });
}

void PlaybackReports::adoptConnection(boost::asio::local::stream_protocol::socket socket) {
  auto conn = std::make_shared<Connection>(loop_);
  conn->socket = std::move(socket);
  connections_.insert(conn);
  conn->deadline.expires_after(kConnectionReadLimit);
  conn->deadline.async_wait([conn](boost::system::error_code ec) {
    if (ec || conn->lineTaken) return;
    // The pending read ends with an error, and the connection with it.
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
  readFirstLine(conn);
}

void PlaybackReports::readFirstLine(const std::shared_ptr<Connection>& conn) {
  const FirstLine first = scanFirstLine(conn->received, conn->ended);
  if (first.state == FirstLine::State::Line) {
    conn->lineTaken = true;
    conn->deadline.cancel();
    return takeLine(conn, first.line);
  }
  if (first.state == FirstLine::State::NoLine) return finishConnection(conn);
  // Never more than the longest line: what follows the first line is not wanted.
  const std::size_t want = std::min(conn->buf.size(), kMaxPlaybackLineBytes - conn->received.size());
  conn->socket.async_read_some(boost::asio::buffer(conn->buf.data(), want),
                               [this, conn](boost::system::error_code ec, std::size_t n) {
                                 conn->received.append(conn->buf.data(), n);
                                 if (ec == boost::asio::error::eof) {
                                   conn->ended = true;
                                 } else if (ec) {
                                   // Reset, closed by the read limit or at the end: no report.
                                   return finishConnection(conn);
                                 }
                                 readFirstLine(conn);
                               });
}

void PlaybackReports::takeLine(const std::shared_ptr<Connection>& conn, std::string_view line) {
  auto entry = decodePlaybackLogEntry(trimUnicodeSpace(line));
  if (!entry) {
    logf("Playback-Log JSON: {}", entry.error().text());
    return finishConnection(conn);
  }
  if (entry->FileID.empty()) {
    logLine(
        "playback: vom Socket erhalten, aber fileId leer – Playlist-Items haben vermutlich keine id "
        "(Upload/Playlist nach Update neu zuweisen)");
    return finishConnection(conn);
  }
  logf("playback: vom Socket erhalten → fileId={}", entry->FileID);
  // Closing tells the player that its report is kept: the connection closes once the task has the
  // report on disk and has flushed.
  runBlocking("playback-report", [this, conn, report = *entry] {
    reportMediaPlayed(report.FileID, report.PlayedAt, report.PlayedAtOffset);
    boost::asio::post(loop_, [this, conn] { finishConnection(conn); });
  });
}

void PlaybackReports::finishConnection(const std::shared_ptr<Connection>& conn) {
  conn->deadline.cancel();
  boost::system::error_code ignored;
  conn->socket.close(ignored);
  connections_.erase(conn);
  {
    std::lock_guard lk(listenerMutex_);
    --connectionsRunning_;
    listenerChanged_.notify_all();
  }
  acceptNext();
}

// ---- the pending list and file ----

void PlaybackReports::reportMediaPlayed(const std::string& fileID, SysTime playedAt, int32_t utcOffsetSeconds) {
  if (fileID.empty()) return;
  PlaybackLogEntry entry{fileID, playedAt, utcOffsetSeconds};
  Status stored = ok();
  {
    std::lock_guard lk(playbackLogMutex_);
    stored = recordLocked(entry);
  }
  if (!stored) logf("Playback-Pending in Datei schreiben: {}", stored.error().text());
  requestFlush(false);
}

Status PlaybackReports::recordLocked(const PlaybackLogEntry& entry) {
  Status stored = appendLocked(entry);
  pendingPlaybackLogs_.push_back({nextSeq_++, entry});
  return stored;
}

Status PlaybackReports::appendPlaybackLogToFile(const PlaybackLogEntry& entry) {
  std::lock_guard lk(playbackLogMutex_);
  return appendLocked(entry);
}

Status PlaybackReports::appendLocked(const PlaybackLogEntry& entry) {
  const std::string& path = paths_.playbackPendingFile;
  if (auto made = makeDirs(parentDir(path), 0755); !made) return made;
  return appendFileDurable(path, encodePlaybackLogLine(entry), 0644);
}

void PlaybackReports::loadPendingPlaybackLogsFromFile() {
  const std::string& path = paths_.playbackPendingFile;
  // A rewrite cut short by a kill or a power cut never replaced the file; its remains go.
  removeAbandonedAtomicWrites(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) logf("Playback-Pending-Datei lesen: {}", pathError("open", path, errno).text());
    return;
  }
  std::size_t loaded = 0;
  bool endsWithLineFeed = true;
  {
    std::lock_guard lk(playbackLogMutex_);
    const auto take = [&](std::string_view line) {
      const std::string text = trimUnicodeSpace(line);
      if (text.empty()) return;
      auto entry = decodePlaybackLogEntry(text);
      if (!entry || entry->FileID.empty()) return;
      pendingPlaybackLogs_.push_back({nextSeq_++, std::move(*entry)});
    };
    std::string buf;
    bool skipping = false;  // inside a line longer than the limit: dropped, reading goes on
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        logf("Playback-Pending-Datei lesen: {}", pathError("read", path, errno).text());
        break;
      }
      if (n == 0) {
        if (!buf.empty() && !skipping) take(buf);
        break;
      }
      endsWithLineFeed = chunk[n - 1] == '\n';
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl);
        if (!skipping) buf.append(piece);
        if (buf.size() >= kMaxPlaybackLineBytes) {
          buf.clear();
          skipping = true;
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) take(buf);
        buf.clear();
        skipping = false;
        data.remove_prefix(nl + 1);
      }
    }
    ::close(fd);
    loaded = pendingPlaybackLogs_.size();
    // A power cut during an append can leave a last line without its line feed; ended here, the
    // next report starts a line of its own instead of being glued to the torn one.
    if (!endsWithLineFeed) {
      if (auto ended = appendFileDurable(path, "\n", 0644); !ended)
        logf("Playback-Pending in Datei schreiben: {}", ended.error().text());
    }
  }
  if (loaded > 0) logf("Playback-Pending: {} Einträge aus Datei geladen", loaded);
}

std::vector<PlaybackLogEntry> PlaybackReports::pendingPlaybackLogs() const {
  std::lock_guard lk(playbackLogMutex_);
  std::vector<PlaybackLogEntry> out;
  out.reserve(pendingPlaybackLogs_.size());
  for (const auto& r : pendingPlaybackLogs_) out.push_back(r.entry);
  return out;
}

// ---- flushing ----

void PlaybackReports::tryFlushPlaybackLogs() { requestFlush(true); }

void PlaybackReports::requestFlush(bool wait) {
  std::unique_lock lk(flushMutex_);
  const uint64_t ticket = ++flushRequested_;
  if (flushRunning_) {
    // The running pass, or the one it starts next for this request, sends what is pending now;
    // a second pass alongside it would only send the same reports twice.
    if (wait) flushDone_.wait(lk, [&] { return flushCovered_ >= ticket; });
    return;
  }
  flushRunning_ = true;
  while (flushCovered_ < flushRequested_) {
    const uint64_t covers = flushRequested_;
    lk.unlock();
    flushPass();
    lk.lock();
    flushCovered_ = covers;
    flushDone_.notify_all();
  }
  flushRunning_ = false;
}

void PlaybackReports::flushPass() {
  uint64_t last = 0;  // the pass sends the reports up to this one: those pending when it began
  {
    std::lock_guard lk(playbackLogMutex_);
    if (pendingPlaybackLogs_.empty()) return;
    last = pendingPlaybackLogs_.back().seq;
  }
  const auto unsent = [](const std::string& why) {
    logf("media_played senden fehlgeschlagen (bleiben in Pending): {}", why);
  };
  uint64_t next = 0;
  std::size_t sent = 0;
  std::vector<PendingReport> batch;
  batch.reserve(kFlushBatch);
  for (;;) {
    batch.clear();
    {
      std::lock_guard lk(playbackLogMutex_);
      auto it = std::lower_bound(pendingPlaybackLogs_.begin(), pendingPlaybackLogs_.end(), next,
                                 [](const PendingReport& r, uint64_t seq) { return r.seq < seq; });
      for (; it != pendingPlaybackLogs_.end() && it->seq <= last && batch.size() < kFlushBatch; ++it)
        batch.push_back(*it);
    }
    if (batch.empty()) break;
    for (const auto& report : batch) {
      Message msg = newMessage("media_played");
      msg.Data = encodeMediaPlayed(deviceID_, report.entry);
      if (auto st = sender_.sendMessage(msg); !st) return unsent(st.error().text());
      logf("media_played an Backend gesendet: fileId={} playedAt={}", report.entry.FileID,
           formatPlayedAtSeconds(report.entry));
      ++sent;
      next = report.seq + 1;
    }
  }
  if (sent == 0) return;
  // A message counts as sent once it has left the process: one still queued when the connection
  // closes or the agent is killed would otherwise be gone from the file and from the gateway.
  if (!written_.awaitMessagesWritten(kWriteConfirmLimit))
    return unsent("connection ended before the messages were written");

  std::size_t kept = 0;
  Status rewritten = ok();
  {
    std::lock_guard lk(playbackLogMutex_);
    while (!pendingPlaybackLogs_.empty() && pendingPlaybackLogs_.front().seq <= last) pendingPlaybackLogs_.pop_front();
    kept = pendingPlaybackLogs_.size();
    if (kept == 0) {
      ::unlink(paths_.playbackPendingFile.c_str());
    } else {
      // Reports that came in during the pass are in the file already; the sent ones before them
      // go, in one atomic replacement, so no instant finds a newer report missing from disk.
      std::string content;
      for (const auto& r : pendingPlaybackLogs_) content += encodePlaybackLogLine(r.entry);
      rewritten = writeFileAtomic(paths_.playbackPendingFile, content, 0644);
    }
  }
  if (kept == 0) {
    logf("Playback-Pending: {} Einträge an Backend übertragen, Datei gelöscht", sent);
    return;
  }
  if (!rewritten) logf("Playback-Pending in Datei schreiben: {}", rewritten.error().text());
  logf("Playback-Pending: {} Einträge an Backend übertragen, {} neuere in Datei behalten", sent, kept);
}

}  // namespace orvella
