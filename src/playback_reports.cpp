#include "playback_reports.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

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

// Reads from fd until the first line is complete, the peer ends, or deadline passes.
FirstLine::State readFirstLine(int fd, Clock::time_point deadline, std::string& received, std::string_view& line) {
  bool ended = false;
  char buf[4096];
  for (;;) {
    const FirstLine first = scanFirstLine(received, ended);
    if (first.state != FirstLine::State::NeedMore) {
      line = first.line;
      return first.state;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return FirstLine::State::NoLine;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return FirstLine::State::NoLine;
    if (ready <= 0) continue;
    // Never more than the longest line: what follows the first line is not wanted.
    const std::size_t want = std::min(sizeof buf, kMaxPlaybackLineBytes - received.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FirstLine::State::NoLine;
    }
    if (n == 0) {
      ended = true;
    } else {
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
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

PlaybackReports::PlaybackReports(const Paths& paths, std::string deviceID, MessageSender& sender,
                                 MessageWriteBarrier& written, const ShutdownFlag& shutdown)
    : paths_(paths), deviceID_(std::move(deviceID)), sender_(sender), written_(written), shutdown_(shutdown) {}

PlaybackReports::~PlaybackReports() {
  stopPlaybackSocketListener();
  // Connection tasks and the accept loop use this object until they end.
  std::unique_lock lk(listenerMutex_);
  listenerChanged_.wait(lk, [&] { return connectionsRunning_ == 0 && !acceptLoopRunning_; });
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
    playbackSocketListener_ = *fd;
    listenerStopping_ = false;
    acceptLoopRunning_ = true;
  }
  logf("Playback-Socket lauscht auf {}", path);
  acceptLoop(*fd);
}

void PlaybackReports::acceptLoop(int listenFd) {
  for (;;) {
    if (!takeConnectionSlot()) break;
    const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      releaseConnectionSlot();
      {
        std::lock_guard lk(listenerMutex_);
        if (listenerStopping_) break;
      }
      if (shutdown_.isShuttingDown()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      logf("Playback-Socket Accept: {}", Error("accept unix " + paths_.playbackSocket, errnoError(err)).text());
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::unique_lock lk(listenerMutex_);
        listenerChanged_.wait_for(lk, kAcceptRetryPause, [&] { return listenerStopping_; });
      }
      continue;
    }
    auto started = startTask("playback-connection", [this, conn] {
      handlePlaybackConnection(conn);
      releaseConnectionSlot();
    });
    // Without a task of its own the connection is still taken, here: the player's report counts
    // more than the accept loop's pace.
    if (!started) {
      handlePlaybackConnection(conn);
      releaseConnectionSlot();
    }
  }
  std::lock_guard lk(listenerMutex_);
  ::close(listenFd);
  playbackSocketListener_ = -1;
  acceptLoopRunning_ = false;
  listenerChanged_.notify_all();
}

bool PlaybackReports::takeConnectionSlot() {
  std::unique_lock lk(listenerMutex_);
  listenerChanged_.wait(lk, [&] { return listenerStopping_ || connectionsRunning_ < kMaxConnections; });
  if (listenerStopping_) return false;
  ++connectionsRunning_;
  return true;
}

void PlaybackReports::releaseConnectionSlot() {
  std::lock_guard lk(listenerMutex_);
  --connectionsRunning_;
  listenerChanged_.notify_all();
}

void PlaybackReports::stopPlaybackSocketListener() {
  std::unique_lock lk(listenerMutex_);
  if (playbackSocketListener_ < 0 || listenerStopping_) return;
  listenerStopping_ = true;
  // Shutting the socket down wakes a blocked accept; the accept loop then closes it.
  ::shutdown(playbackSocketListener_, SHUT_RDWR);
  ::unlink(paths_.playbackSocket.c_str());
  listenerChanged_.notify_all();
  listenerChanged_.wait_for(lk, 1s, [&] { return !acceptLoopRunning_; });
}

bool PlaybackReports::listening() const {
  std::lock_guard lk(listenerMutex_);
  return playbackSocketListener_ >= 0 && !listenerStopping_;
}

void PlaybackReports::handlePlaybackConnection(int fd) {
  std::string received;
  std::string_view line;
  if (readFirstLine(fd, Clock::now() + kConnectionReadLimit, received, line) == FirstLine::State::Line) {
    auto entry = decodePlaybackLogEntry(trimUnicodeSpace(line));
    if (!entry) {
      logf("Playback-Log JSON: {}", entry.error().text());
    } else if (entry->FileID.empty()) {
      logLine(
          "playback: vom Socket erhalten, aber fileId leer – Playlist-Items haben vermutlich keine id "
          "(Upload/Playlist nach Update neu zuweisen)");
    } else {
      logf("playback: vom Socket erhalten → fileId={}", entry->FileID);
      reportMediaPlayed(entry->FileID, entry->PlayedAt, entry->PlayedAtOffset);
    }
  }
  // Closing tells the player that its report is kept: it is on disk by now.
  ::close(fd);
}

// ---- the pending list and file ----

void PlaybackReports::reportMediaPlayed(const std::string& fileID, SysTime playedAt, int32_t utcOffsetSeconds) {
  if (fileID.empty()) return;
  PlaybackLogEntry entry{fileID, playedAt, utcOffsetSeconds};
  Status stored = ok();
  {
    std::lock_guard lk(playbackLogMutex_);
    stored = appendLocked(entry);
    pendingPlaybackLogs_.push_back({nextSeq_++, std::move(entry)});
  }
  if (!stored) logf("Playback-Pending in Datei schreiben: {}", stored.error().text());
  requestFlush(false);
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
