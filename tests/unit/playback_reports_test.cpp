#include "playback_reports.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/task.hpp"
#include "support/timetext.hpp"
#include "test_util.hpp"
#include "envelope.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

// The gateway connection as proof of play sees it: records what it is given; fails from the
// failFrom-th message on (1-based, 0: never); onSend runs before each message is judged. A message
// handed over with a confirmation is confirmed on the loop with confirmWith, or, without one, kept
// in unconfirmed for the test to answer.
struct FakeGateway : MessageSender, MessageWriteBarrier {
  std::mutex m;
  std::vector<Message> sent;  // every message handed over, also the failed ones
  int failFrom = 0;
  bool writesConfirmed = true;
  std::function<void(int)> onSend;  // called with the 1-based number of the message
  boost::asio::io_context* loop = nullptr;
  std::optional<bool> confirmWith = true;
  std::vector<std::function<void(bool)>> unconfirmed;

  Status sendMessageConfirmed(const Message& msg, std::function<void(bool)> written) override {
    if (Status st = sendMessage(msg); !st) return st;
    std::lock_guard lk(m);
    if (!confirmWith) {
      unconfirmed.push_back(std::move(written));
    } else {
      boost::asio::post(*loop, [written = std::move(written), value = *confirmWith] { written(value); });
    }
    return ok();
  }
  // Answers the kept confirmations on the loop.
  void confirm(bool value) {
    std::lock_guard lk(m);
    for (auto& written : unconfirmed)
      boost::asio::post(*loop, [written = std::move(written), value] { written(value); });
    unconfirmed.clear();
  }
  std::size_t unconfirmedCount() {
    std::lock_guard lk(m);
    return unconfirmed.size();
  }

  Status sendMessage(const Message& msg) override {
    int number = 0;
    {
      std::lock_guard lk(m);
      sent.push_back(msg);
      number = static_cast<int>(sent.size());
    }
    if (onSend) onSend(number);
    std::lock_guard lk(m);
    if (failFrom != 0 && number >= failFrom) return fail("not connected");
    return ok();
  }
  bool awaitMessagesWritten(Clock::duration) override { return writesConfirmed; }

  std::vector<std::string> payloads() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& msg : sent) out.push_back(msg.Data);
    return out;
  }
};

struct ProofOfPlay {
  explicit ProofOfPlay(Clock::duration resendWindow = PlaybackReports::kResendWindow)
      : reports{loop, paths, "pi-abc", gw, gw, shutdown, resendWindow} {
    gw.loop = &loop;
  }
  TempRoot root{"orvella-pop"};
  const Paths paths = Paths::under(root.path());
  ShutdownFlag shutdown;
  FakeGateway gw;
  LogCapture log;
  // The agent's loop, on which the socket's accepts and reads run.
  boost::asio::io_context loop;
  LoopThread running{loop};
  PlaybackReports reports;

  std::string pendingFile() const { return slurp(paths.playbackPendingFile); }
  bool pendingFileExists() const { return modeOf(paths.playbackPendingFile).has_value(); }
  std::vector<std::string> fileIDs() const {
    std::vector<std::string> ids;
    for (const auto& e : reports.pendingPlaybackLogs()) ids.push_back(e.FileID);
    return ids;
  }
};

SysTime at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string line(const std::string& id, const std::string& playedAt) {
  return R"({"fileId":")" + id + R"(","playedAt":")" + playedAt + "\"}\n";
}

// A connected pair: the agent's end handled by handlePlaybackConnection, the player's end written.
struct SocketPair {
  int agent = -1, player = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      agent = fds[0];
      player = fds[1];
    }
  }
  ~SocketPair() {
    if (player >= 0) ::close(player);
  }
  void send(std::string_view bytes) const {
    ASSERT_EQ(::send(player, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void endSending() const { ::shutdown(player, SHUT_WR); }
  // True once the agent has closed its end.
  bool closedByAgent(std::chrono::milliseconds limit) const {
    pollfd p{player, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    // A close with bytes left unread shows as a reset.
    const ssize_t n = ::recv(player, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- what a connection's bytes become ----

TEST(PlaybackLine, FirstLineOfAConnection) {
  using S = FirstLine::State;
  const std::string atLimit(kMaxPlaybackLineBytes - 1, 'x');  // with its line feed exactly the limit
  const std::string overLimit(kMaxPlaybackLineBytes, 'x');
  struct Case {
    const char* name;
    std::string received;
    bool ended;
    S state;
    std::string line;
  };
  const Case cases[] = {
      {"nothing yet", "", false, S::NeedMore, ""},
      {"closed without a byte", "", true, S::NoLine, ""},
      {"a partial line", R"({"fileId")", false, S::NeedMore, ""},
      {"a line", "abc\n", false, S::Line, "abc"},
      {"carriage return dropped", "abc\r\n", false, S::Line, "abc"},
      {"only the first of two lines", "one\ntwo\n", false, S::Line, "one"},
      {"an empty line", "\n", false, S::Line, ""},
      {"ended by the end of the connection", "abc", true, S::Line, "abc"},
      {"carriage return before the end", "abc\r", true, S::Line, "abc"},
      {"inner carriage return kept", "a\rb\n", false, S::Line, "a\rb"},
      {"longest line", atLimit + "\n", false, S::Line, atLimit},
      {"longest line at the end", atLimit, true, S::Line, atLimit},
      {"too long", overLimit + "\n", false, S::NoLine, ""},
      {"too long, no line feed yet", overLimit, false, S::NoLine, ""},
  };
  for (const auto& c : cases) {
    const FirstLine got = scanFirstLine(c.received, c.ended);
    EXPECT_EQ(got.state, c.state) << c.name;
    if (c.state == S::Line) {
      EXPECT_EQ(got.line, c.line) << c.name;
    }
  }
}

TEST(PlaybackLine, ConnectionsBecomeReportsOrLogLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> recorded;  // file ids
    std::string logged;                 // a part of the log, "" for nothing at all
  };
  const Case cases[] = {
      {"report", line("a", "2026-03-29T03:00:00+02:00"), {"a"}, "playback: vom Socket erhalten → fileId=a"},
      {"blanks and CR around it",
       "  \t{\"fileId\":\"a\",\"playedAt\":\"2026-03-29T03:00:00+02:00\"} \r\n",
       {"a"},
       "fileId=a"},
      {"second line ignored", line("a", "2026-01-01T00:00:00Z") + line("b", "2026-01-01T00:00:00Z"), {"a"}, ""},
      {"no line feed before the end", R"({"fileId":"a"})", {"a"}, "fileId=a"},
      {"keys in any case, unknown keys",
       R"({"FILEID":"a","PlayedAt":"2026-01-01T00:00:00Z","x":[1]})"
       "\n",
       {"a"},
       "fileId=a"},
      {"empty file id",
       line("", "2026-01-01T00:00:00Z"),
       {},
       "playback: vom Socket erhalten, aber fileId leer – Playlist-Items haben vermutlich keine id "
       "(Upload/Playlist nach Update neu zuweisen)"},
      {"empty line", "\r\n", {}, "Playback-Log JSON: unexpected end of JSON input"},
      {"garbage", "hello\n", {}, "Playback-Log JSON: "},
      {"not an object",
       "[1]\n",
       {},
       "Playback-Log JSON: json: cannot unmarshal array into value of type PlaybackLogEntry"},
      {"time of the wrong type",
       R"({"fileId":"a","playedAt":5})"
       "\n",
       {},
       "Playback-Log JSON: json: cannot unmarshal number into PlaybackLogEntry field playedAt of type time.Time"},
      {"time that does not parse", line("a", "yesterday"), {}, "Playback-Log JSON: parsing time"},
      {"nothing sent", "", {}, ""},
      {"too long", std::string(kMaxPlaybackLineBytes + 10, ' ') + "\n", {}, ""},
  };
  for (const auto& c : cases) {
    ProofOfPlay t;
    t.gw.failFrom = 1;  // no gateway: reports stay pending
    SocketPair s;
    ASSERT_GE(s.agent, 0);
    if (!c.bytes.empty()) s.send(c.bytes);
    s.endSending();
    t.reports.handlePlaybackConnection(s.agent);
    EXPECT_TRUE(s.closedByAgent(1s)) << c.name;
    EXPECT_EQ(t.fileIDs(), c.recorded) << c.name;
    const std::string log = t.log.text();
    if (c.logged.empty() && c.recorded.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST(PlaybackLine, ReportIsOnDiskWhenTheConnectionCloses) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  SocketPair s;
  s.send(line("item-7", "2026-03-29T03:00:00.250+02:00"));  // the player keeps its end open
  std::thread handler([&] { t.reports.handlePlaybackConnection(s.agent); });
  ASSERT_TRUE(s.closedByAgent(5s));
  EXPECT_EQ(t.pendingFile(), line("item-7", "2026-03-29T03:00:00.25+02:00"));
  handler.join();
}

// ---- formats ----

TEST(PlaybackFormat, PendingLineAndMediaPlayedKeepTheReceivedOffset) {
  struct Case {
    const char* received;  // "playedAt" as the player sent it; nullptr: left out
    const char* written;
  };
  const Case cases[] = {
      {"2026-03-29T01:59:59.500000000+01:00", "2026-03-29T01:59:59.5+01:00"},
      {"2026-03-29T03:00:00+02:00", "2026-03-29T03:00:00+02:00"},
      {"2026-07-01T12:00:00.123456789+05:30", "2026-07-01T12:00:00.123456789+05:30"},
      {"2026-07-01T12:00:00,1234567891-03:00", "2026-07-01T12:00:00.123456789-03:00"},
      {"2026-07-01T12:00:00.000Z", "2026-07-01T12:00:00Z"},
      {"2026-07-01T12:00:00+00:00", "2026-07-01T12:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {nullptr, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string in = std::string(R"({"fileId":"f\"1<")") +
                           (c.received ? std::string(R"(,"playedAt":")") + c.received + "\"" : "") + "}";
    auto entry = decodePlaybackLogEntry(in);
    ASSERT_TRUE(entry) << in << ": " << entry.error().text();
    EXPECT_EQ(entry->FileID, "f\"1<");
    EXPECT_EQ(encodePlaybackLogLine(*entry),
              std::string(R"({"fileId":"f\"1\u003c","playedAt":")") + c.written + "\"}\n")
        << in;
    EXPECT_EQ(encodeMediaPlayed("pi-abc", *entry),
              std::string(R"({"deviceId":"pi-abc","fileId":"f\"1\u003c","playedAt":")") + c.written + "\"}")
        << in;
  }
  // Every line written reads back as the same report.
  auto entry = decodePlaybackLogEntry(line("x", "2026-07-01T12:00:00.5+05:30"));
  ASSERT_TRUE(entry);
  auto again = decodePlaybackLogEntry(encodePlaybackLogLine(*entry));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PlayedAt, entry->PlayedAt);
  EXPECT_EQ(again->PlayedAtOffset, 5 * 3600 + 30 * 60);
}

// ---- the pending file ----

TEST(PendingFile, AppendCreatesFileAndDirectoryWithTheirModes) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  t.reports.reportMediaPlayed("a", at("2026-03-29T03:00:00+02:00"), 7200);
  t.reports.reportMediaPlayed("b", at("2026-03-29T03:00:01Z"), 0);
  t.reports.reportMediaPlayed("", at("2026-03-29T03:00:02Z"), 0);  // ignored
  EXPECT_EQ(t.pendingFile(), line("a", "2026-03-29T03:00:00+02:00") + line("b", "2026-03-29T03:00:01Z"));
  EXPECT_EQ(modeOf(t.paths.playbackPendingFile), std::optional<mode_t>(0644));
  EXPECT_EQ(modeOf(parentOf(t.paths.playbackPendingFile)), std::optional<mode_t>(0755));
  EXPECT_EQ(t.fileIDs(), (std::vector<std::string>{"a", "b"}));
  // Each report tried the gateway once, and said so.
  EXPECT_EQ(t.gw.payloads().size(), 2u);
  const std::string log = t.log.text();
  EXPECT_NE(log.find("media_played senden fehlgeschlagen (bleiben in Pending): not connected"), std::string::npos)
      << log;
}

TEST(PendingFile, UnwritableFileKeepsTheReportInMemory) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  ASSERT_EQ(::mkdir((t.root / "home").c_str(), 0755), 0);
  put(t.root / "home/orvella-admin", "a file where the directory belongs");
  t.reports.reportMediaPlayed("a", at("2026-03-29T03:00:00Z"), 0);
  EXPECT_EQ(t.fileIDs(), std::vector<std::string>{"a"});
  EXPECT_NE(t.log.text().find("Playback-Pending in Datei schreiben: mkdir "), std::string::npos) << t.log.text();
}

TEST(PendingFile, AppendsFollowTheFileWhenItIsRemovedOrReplaced) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  t.reports.reportMediaPlayed("a", at("2026-03-29T03:00:00Z"), 0);
  // The agent keeps the file open for its appends; what a reload would read is what counts.
  ASSERT_EQ(::unlink(t.paths.playbackPendingFile.c_str()), 0);
  t.reports.reportMediaPlayed("b", at("2026-03-29T03:00:01Z"), 0);
  EXPECT_EQ(t.pendingFile(), line("b", "2026-03-29T03:00:01Z"));
  put(t.paths.playbackPendingFile + ".new", line("restored", "2026-03-29T02:00:00Z"));
  ASSERT_EQ(::rename((t.paths.playbackPendingFile + ".new").c_str(), t.paths.playbackPendingFile.c_str()), 0);
  t.reports.reportMediaPlayed("c", at("2026-03-29T03:00:02Z"), 0);
  EXPECT_EQ(t.pendingFile(), line("restored", "2026-03-29T02:00:00Z") + line("c", "2026-03-29T03:00:02Z"));
}

TEST(PendingFile, ReloadTakesValidLinesOnly) {
  ProofOfPlay t;
  const std::string tooLong = R"({"fileId":")" + std::string(kMaxPlaybackLineBytes, 'z') + "\"}\n";
  put(t.paths.playbackPendingFile, line("one", "2026-03-29T01:00:00+01:00") + "\n" + "  \t \n" + "garbage{\n" +
                                       line("", "2026-03-29T01:00:00Z") + R"({"fileId":"x","playedAt":"never"})" +
                                       "\n" + tooLong + line("two", "2026-03-29T03:00:00.5+02:00") +
                                       R"({"fileId":"torn","play)");
  // What a rewrite that was cut short leaves behind goes; another file of that directory stays.
  const std::string dir = parentOf(t.paths.playbackPendingFile);
  put(dir + "/.playback-pending.jsonl.tmp-0123456789ab", line("stale", "2026-03-29T01:00:00Z"));
  put(dir + "/other.jsonl", "kept");
  t.reports.loadPendingPlaybackLogsFromFile();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"other.jsonl", "playback-pending.jsonl"}));
  const auto loaded = t.reports.pendingPlaybackLogs();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(encodePlaybackLogLine(loaded[0]), line("one", "2026-03-29T01:00:00+01:00"));
  EXPECT_EQ(encodePlaybackLogLine(loaded[1]), line("two", "2026-03-29T03:00:00.5+02:00"));
  EXPECT_NE(t.log.text().find("Playback-Pending: 2 Einträge aus Datei geladen"), std::string::npos) << t.log.text();
  // The torn last line is ended, so the next report is a line of its own and reloads.
  t.gw.failFrom = 1;
  t.reports.reportMediaPlayed("three", at("2026-03-29T04:00:00Z"), 0);
  ProofOfPlay again;
  put(again.paths.playbackPendingFile, t.pendingFile());
  again.reports.loadPendingPlaybackLogsFromFile();
  EXPECT_EQ(again.fileIDs(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PendingFile, ReloadOfNothing) {
  {
    ProofOfPlay t;  // no file: silent
    t.reports.loadPendingPlaybackLogsFromFile();
    EXPECT_EQ(t.log.text(), "");
  }
  {
    ProofOfPlay t;  // only lines that do not count: silent, file unchanged
    put(t.paths.playbackPendingFile, "\n\nnope\n");
    t.reports.loadPendingPlaybackLogsFromFile();
    EXPECT_EQ(t.log.text(), "");
    EXPECT_TRUE(t.fileIDs().empty());
    EXPECT_EQ(t.pendingFile(), "\n\nnope\n");
  }
  {
    ProofOfPlay t;  // unreadable
    ASSERT_TRUE(std::filesystem::create_directories(t.paths.playbackPendingFile));
    t.reports.loadPendingPlaybackLogsFromFile();
    EXPECT_NE(
        t.log.text().find("Playback-Pending-Datei lesen: read " + t.paths.playbackPendingFile + ": is a directory"),
        std::string::npos)
        << t.log.text();
  }
}

// ---- flushing ----

TEST(Flush, FailedSendRemovesNothingThenEverythingGoesInOrder) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  for (const char* id : {"a", "b", "c"}) t.reports.reportMediaPlayed(id, at("2026-03-29T03:00:00.75+02:00"), 7200);
  const std::string file = t.pendingFile();
  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    t.gw.failFrom = 2;  // the second send fails
  }
  t.log.clear();
  t.reports.tryFlushPlaybackLogs();
  EXPECT_EQ(t.gw.payloads().size(), 2u);
  EXPECT_EQ(t.fileIDs(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.pendingFile(), file);
  std::string log = t.log.text();
  EXPECT_NE(log.find("media_played an Backend gesendet: fileId=a playedAt=2026-03-29T03:00:00+02:00"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("media_played senden fehlgeschlagen (bleiben in Pending): not connected"), std::string::npos);

  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    t.gw.failFrom = 0;
  }
  t.log.clear();
  t.reports.tryFlushPlaybackLogs();
  std::vector<std::string> expected;
  for (const char* id : {"a", "b", "c"})
    expected.push_back(std::string(R"({"deviceId":"pi-abc","fileId":")") + id +
                       R"(","playedAt":"2026-03-29T03:00:00.75+02:00"})");
  EXPECT_EQ(t.gw.payloads(), expected);
  for (const auto& msg : t.gw.sent) EXPECT_EQ(msg.Type, "media_played");
  EXPECT_TRUE(t.fileIDs().empty());
  EXPECT_FALSE(t.pendingFileExists());
  log = t.log.text();
  EXPECT_NE(log.find("Playback-Pending: 3 Einträge an Backend übertragen, Datei gelöscht"), std::string::npos) << log;
}

TEST(Flush, UnconfirmedWritesRemoveNothing) {
  ProofOfPlay t;
  t.gw.writesConfirmed = false;
  t.reports.reportMediaPlayed("a", at("2026-03-29T03:00:00Z"), 0);
  EXPECT_EQ(t.gw.payloads().size(), 1u);
  EXPECT_EQ(t.fileIDs(), std::vector<std::string>{"a"});
  EXPECT_EQ(t.pendingFile(), line("a", "2026-03-29T03:00:00Z"));
  EXPECT_NE(t.log.text().find("media_played senden fehlgeschlagen (bleiben in Pending): connection ended"),
            std::string::npos);
}

TEST(Flush, ReportArrivingDuringAFlushStaysOnDisk) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  t.reports.reportMediaPlayed("old-1", at("2026-03-29T03:00:00Z"), 0);
  t.reports.reportMediaPlayed("old-2", at("2026-03-29T03:00:01Z"), 0);
  std::string fileSeenDuringFlush;
  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    // The pass sends old-1 and old-2; while it sends old-1 a new report arrives and completes.
    // The pass that follows for it fails: the new report must then be on disk alone.
    t.gw.failFrom = 3;
    t.gw.onSend = [&](int number) {
      if (number != 1) return;
      std::thread player([&] { t.reports.reportMediaPlayed("new", at("2026-03-29T03:00:02Z"), 0); });
      player.join();
      fileSeenDuringFlush = t.pendingFile();
    };
  }
  t.reports.tryFlushPlaybackLogs();
  EXPECT_EQ(fileSeenDuringFlush, line("old-1", "2026-03-29T03:00:00Z") + line("old-2", "2026-03-29T03:00:01Z") +
                                     line("new", "2026-03-29T03:00:02Z"));
  EXPECT_EQ(t.fileIDs(), std::vector<std::string>{"new"});
  EXPECT_EQ(t.pendingFile(), line("new", "2026-03-29T03:00:02Z"));
  const std::string log = t.log.text();
  EXPECT_NE(log.find("Playback-Pending: 2 Einträge an Backend übertragen, 1 neuere in Datei behalten"),
            std::string::npos)
      << log;
  // Three messages: the two old reports, then the new one, which failed.
  const auto sent = t.gw.payloads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].find(R"("fileId":"new")"), std::string::npos);
}

TEST(Flush, OverlappingFlushesSendEachReportOnce) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  for (int i = 0; i < 300; ++i) t.reports.reportMediaPlayed("r" + std::to_string(i), at("2026-03-29T03:00:00Z"), 0);
  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    t.gw.failFrom = 0;
  }
  std::vector<std::thread> flushers;
  for (int i = 0; i < 4; ++i) flushers.emplace_back([&] { t.reports.tryFlushPlaybackLogs(); });
  for (auto& f : flushers) f.join();
  // Each caller returned after a pass that began after its call: nothing is left.
  EXPECT_TRUE(t.fileIDs().empty());
  EXPECT_FALSE(t.pendingFileExists());
  const auto sent = t.gw.payloads();
  ASSERT_EQ(sent.size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_NE(sent[i].find("\"r" + std::to_string(i) + "\""), std::string::npos) << i << ": " << sent[i];
}

// ---- handing reports to a connected gateway ----

// A player's report on a socket pair, handled by the agent.
struct Handed {
  SocketPair s;
  std::thread handler;
  Handed(ProofOfPlay& t, const std::string& report) {
    s.send(report);
    handler = std::thread([&t, fd = s.agent] { t.reports.handlePlaybackConnection(fd); });
  }
  ~Handed() { handler.join(); }
};

TEST(HandOver, ConnectedReportReachesTheGatewayWithoutTouchingTheCard) {
  ProofOfPlay t;
  t.gw.confirmWith.reset();
  Handed h(t, line("shown", "2026-03-29T03:00:00.5+02:00"));
  ASSERT_TRUE(eventually([&] { return t.gw.unconfirmedCount() == 1; }));
  // Not closed before its frame is in the socket's buffer.
  EXPECT_FALSE(h.s.closedByAgent(100ms));
  t.gw.confirm(true);
  EXPECT_TRUE(h.s.closedByAgent(2s));
  EXPECT_EQ(t.gw.payloads(),
            std::vector<std::string>{R"({"deviceId":"pi-abc","fileId":"shown","playedAt":"2026-03-29T03:00:00.5+02:00"})"});
  EXPECT_FALSE(t.pendingFileExists());
  EXPECT_FALSE(modeOf(parentOf(t.paths.playbackPendingFile)).has_value()) << "the directory was made";
  EXPECT_TRUE(t.fileIDs().empty());
}

TEST(HandOver, ReportNotWrittenGoesToTheFileBeforeThePlayerIsClosed) {
  struct Case {
    const char* name;
    int failFrom;                    // 1: the hand-over itself is refused (no connection, queue
                                     // full); 2: only the flush that follows the store fails
    std::optional<bool> confirmWith;  // false: the connection ended first; none: no answer at all
    std::chrono::milliseconds notBefore;
  };
  const Case cases[] = {
      {"refused", 1, true, 0ms},
      {"connection ended before the write", 2, false, 0ms},
      {"not written within the limit", 2, std::nullopt, PlaybackReports::kHandOverLimit - 100ms},
  };
  for (const auto& c : cases) {
    ProofOfPlay t;
    t.gw.failFrom = c.failFrom;
    t.gw.confirmWith = c.confirmWith;
    const auto began = Clock::now();
    Handed h(t, line("r", "2026-03-29T03:00:00Z"));
    ASSERT_TRUE(h.s.closedByAgent(3s)) << c.name;
    EXPECT_GE(Clock::now() - began, c.notBefore) << c.name;
    // On disk when the player learns that it is kept; the late confirmation changes nothing.
    EXPECT_EQ(t.pendingFile(), line("r", "2026-03-29T03:00:00Z")) << c.name;
    t.gw.confirm(true);
    EXPECT_TRUE(eventually([&] { return t.fileIDs() == std::vector<std::string>{"r"}; })) << c.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.pendingFile(), line("r", "2026-03-29T03:00:00Z")) << c.name;
  }
}

TEST(HandOver, OlderPendingReportsKeepTheirPlaceAhead) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  t.reports.reportMediaPlayed("older", at("2026-03-29T03:00:00Z"), 0);
  {
    std::lock_guard lk(t.gw.m);
    t.gw.failFrom = 2;  // the flush that the new report starts sends "older" and then fails
  }
  Handed h(t, line("newer", "2026-03-29T03:00:01Z"));
  ASSERT_TRUE(h.s.closedByAgent(3s));
  EXPECT_EQ(t.pendingFile(), line("older", "2026-03-29T03:00:00Z") + line("newer", "2026-03-29T03:00:01Z"));
}

// ---- connections that end soon after a report was written ----

TEST(ConnectionEnd, RecentlyWrittenReportsGoBackToTheFileAndOutAgain) {
  const auto window = 400ms;
  ProofOfPlay t(window);
  {
    Handed h(t, line("long-ago", "2026-03-29T03:00:00Z"));
    ASSERT_TRUE(h.s.closedByAgent(2s));
  }
  std::this_thread::sleep_for(window + 100ms);
  for (const char* id : {"recent-1", "recent-2"}) {
    Handed h(t, line(id, "2026-03-29T03:00:01Z"));
    ASSERT_TRUE(h.s.closedByAgent(2s));
  }
  EXPECT_FALSE(t.pendingFileExists());
  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    t.gw.failFrom = 1;  // the gateway is away until the next registration
  }
  t.reports.gatewayConnectionEnded();
  const std::string kept = line("recent-1", "2026-03-29T03:00:01Z") + line("recent-2", "2026-03-29T03:00:01Z");
  EXPECT_TRUE(eventually([&] { return t.pendingFile() == kept; })) << t.pendingFile();
  EXPECT_EQ(t.fileIDs(), (std::vector<std::string>{"recent-1", "recent-2"}));
  EXPECT_TRUE(t.gw.payloads().empty()) << "sent before the next registration";
  // A second end (of a connection that carried nothing) keeps nothing twice.
  t.reports.gatewayConnectionEnded();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.pendingFile(), kept);

  {
    std::lock_guard lk(t.gw.m);
    t.gw.failFrom = 0;
  }
  t.reports.tryFlushPlaybackLogs();
  EXPECT_EQ(t.gw.payloads().size(), 2u);
  EXPECT_FALSE(t.pendingFileExists());
  // Flushed reports are watched the same way: this connection ends too, and they are kept again.
  t.reports.gatewayConnectionEnded();
  EXPECT_TRUE(eventually([&] { return t.pendingFile() == kept; })) << t.pendingFile();
}

TEST(ConnectionEnd, ReportStillBeingHandedOverIsStoredOnceBeforeItsPlayerCloses) {
  ProofOfPlay t;
  t.gw.confirmWith.reset();
  Handed h(t, line("in-flight", "2026-03-29T03:00:00Z"));
  ASSERT_TRUE(eventually([&] { return t.gw.unconfirmedCount() == 1; }));
  t.reports.gatewayConnectionEnded();
  ASSERT_TRUE(h.s.closedByAgent(2s));
  EXPECT_EQ(t.pendingFile(), line("in-flight", "2026-03-29T03:00:00Z"));
  // The connection's own answer comes later and finds the report stored.
  t.gw.confirm(false);
  std::this_thread::sleep_for(PlaybackReports::kHandOverLimit + 100ms);
  EXPECT_EQ(t.pendingFile(), line("in-flight", "2026-03-29T03:00:00Z"));
  EXPECT_EQ(t.fileIDs(), std::vector<std::string>{"in-flight"});
}

TEST(ConnectionEnd, DuringAFlushTheFileKeepsEverything) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  for (const char* id : {"a", "b"}) t.reports.reportMediaPlayed(id, at("2026-03-29T03:00:00Z"), 0);
  const std::string file = t.pendingFile();
  {
    std::lock_guard lk(t.gw.m);
    t.gw.sent.clear();
    t.gw.failFrom = 0;
    t.gw.onSend = [&](int number) {
      if (number == 2) t.reports.gatewayConnectionEnded();
    };
  }
  t.log.clear();
  t.reports.tryFlushPlaybackLogs();
  EXPECT_EQ(t.gw.payloads().size(), 2u);
  EXPECT_EQ(t.fileIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.pendingFile(), file);
  EXPECT_NE(t.log.text().find("media_played senden fehlgeschlagen (bleiben in Pending): connection ended"),
            std::string::npos)
      << t.log.text();
}

// ---- the listener ----

TEST(Listener, SilentPlayerDoesNotHoldUpOthersAndStopRemovesTheSocket) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  put(t.paths.playbackSocket, "left by an earlier run");
  std::atomic<bool> ended{false};
  ASSERT_TRUE(startTask("test-listener", [&] {
    t.reports.startPlaybackSocketListener();
    ended = true;
  }));
  ASSERT_TRUE(eventually([&] { return t.reports.listening(); }));
  // The listener counts as listening a moment before it logs so.
  EXPECT_TRUE(eventually([&] {
    return t.log.text().find("Playback-Socket lauscht auf " + t.paths.playbackSocket) != std::string::npos;
  }));

  // More silent players than connections are handled at once.
  std::vector<int> silent;
  for (std::size_t i = 0; i < PlaybackReports::kMaxConnections - 1; ++i) {
    silent.push_back(connectUnix(t.paths.playbackSocket));
    ASSERT_GE(silent.back(), 0);
  }
  const int player = connectUnix(t.paths.playbackSocket);
  ASSERT_GE(player, 0);
  const std::string report = line("shown", "2026-03-29T03:00:00+02:00");
  ASSERT_EQ(::send(player, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  EXPECT_TRUE(eventually([&] { return t.fileIDs() == std::vector<std::string>{"shown"}; }, 2s));
  char c;
  EXPECT_EQ(::recv(player, &c, 1, 0), 0);  // closed by the agent
  ::close(player);

  t.reports.stopPlaybackSocketListener();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_FALSE(t.reports.listening());
  EXPECT_FALSE(modeOf(t.paths.playbackSocket).has_value());
  for (int fd : silent) ::close(fd);
  // Silent players are closed after the read limit at the latest; nothing was logged for them.
  EXPECT_EQ(t.log.text().find("Playback-Log JSON"), std::string::npos);
}

TEST(Listener, ConnectionsBeyondTheLimitWaitUntilOneEnds) {
  ProofOfPlay t;
  t.gw.failFrom = 1;
  t.reports.startPlaybackSocketListener();
  ASSERT_TRUE(t.reports.listening());
  std::vector<int> silent;
  for (std::size_t i = 0; i < PlaybackReports::kMaxConnections; ++i) {
    silent.push_back(connectUnix(t.paths.playbackSocket));
    ASSERT_GE(silent.back(), 0);
  }
  const int player = connectUnix(t.paths.playbackSocket);  // in the backlog
  ASSERT_GE(player, 0);
  const std::string report = line("waited", "2026-03-29T03:00:00+02:00");
  ASSERT_EQ(::send(player, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.fileIDs().empty());
  // One connection ends: the one waiting is taken.
  ::close(silent.back());
  silent.pop_back();
  EXPECT_TRUE(eventually([&] { return t.fileIDs() == std::vector<std::string>{"waited"}; }, 5s));
  char c;
  EXPECT_EQ(::recv(player, &c, 1, 0), 0);
  ::close(player);
  for (int fd : silent) ::close(fd);
  t.reports.stopPlaybackSocketListener();
  EXPECT_FALSE(t.reports.listening());
}

TEST(Listener, SocketDirectoryThatCannotBeCreated) {
  ProofOfPlay t;
  put(parentOf(t.paths.playbackSocket), "a file where the directory belongs");
  t.reports.startPlaybackSocketListener();
  EXPECT_NE(t.log.text().find("Playback-Socket Verzeichnis erstellen: mkdir "), std::string::npos) << t.log.text();
  EXPECT_FALSE(t.reports.listening());
}

}  // namespace
