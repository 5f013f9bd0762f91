#include "support/wsclient.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

// Runs the Python test server for the whole suite.
class WebSocketClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HelperServer::Options opts;
    opts.argv = {"/usr/bin/python3", ORVELLA_SOURCE_DIR "/tests/unit/ws_test_server.py"};
    opts.announcedLines = 1;
    auto started = HelperServer::start(std::move(opts));
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + path;
  }

  static inline std::unique_ptr<HelperServer> server_;
};

// The event loop that carries the connections.
struct TestLoop {
  boost::asio::io_context ioc;
  LoopThread thread{ioc};
};
TestLoop testLoop;

WebSocketDialOptions plain(std::string url) {
  WebSocketDialOptions o;
  o.url = std::move(url);
  o.loop = &testLoop.ioc;
  return o;
}

Context withTimeout(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

Status writeText(const std::shared_ptr<WebSocketConnection>& conn, std::string text,
                 SendLane lane = SendLane::InTurn, std::string slot = "") {
  return conn->send(OutgoingFrame{std::move(text), lane, std::move(slot)});
}

// Letters without pattern: permessage-deflate (the test server accepts it) cannot shrink them
// much, so the bytes queued stay close to the bytes written.
std::string incompressible(std::size_t size, uint32_t seed) {
  std::string frame(size, 'w');
  for (char& c : frame) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return frame;
}

}  // namespace

TEST_F(WebSocketClientTest, EchoRoundTripFromSeveralThreads) {
  auto conn = dialWebSocket(plain(url("/echo?deviceId=pi-1")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  std::jthread writer([&] { EXPECT_TRUE(writeText(*conn, "{\"type\":\"ping\"}\n")); });
  writer.join();
  auto msg = (*conn)->readMessage();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(*msg, "{\"type\":\"ping\"}\n");
}

TEST_F(WebSocketClientTest, RefusedUpgradeKeepsStatusAndBody) {
  WebSocketRefusal refusal;
  auto conn = dialWebSocket(plain(url("/refuse")), withTimeout(5s), &refusal);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "websocket: bad handshake");
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, "device blocked <x>");
}

TEST_F(WebSocketClientTest, ReadDeadlineAndClearing) {
  auto conn = dialWebSocket(plain(url("/silent")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  auto start = Clock::now();
  (*conn)->setReadDeadline(Clock::now() + 300ms);
  auto msg = (*conn)->readMessage();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().text(), "i/o timeout");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(WebSocketClientTest, CloseFromAnotherThreadWakesBlockedRead) {
  auto conn = dialWebSocket(plain(url("/silent")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  std::jthread closer([&] {
    std::this_thread::sleep_for(200ms);
    (*conn)->close();
  });
  auto msg = (*conn)->readMessage();
  ASSERT_FALSE(msg);
  EXPECT_FALSE(writeText(*conn, "x"));
}

TEST_F(WebSocketClientTest, PeerCloseFrame) {
  const std::pair<const char*, const char*> cases[] = {
      {"/close", "websocket: close 1000 (normal): bye"},
      {"/close-1001", "websocket: close 1001 (going away): bye"},
      {"/close-1008", "websocket: close 1008 (policy violation): bye"},
      {"/close-1011", "websocket: close 1011 (internal server error): bye"},
      {"/close-4000", "websocket: close 4000: bye"},
  };
  for (const auto& [path, text] : cases) {
    auto conn = dialWebSocket(plain(url(path)), withTimeout(5s));
    ASSERT_TRUE(conn) << conn.error().text();
    auto msg = (*conn)->readMessage();
    ASSERT_FALSE(msg) << path;
    EXPECT_EQ(msg.error().text(), text);
  }
}

TEST_F(WebSocketClientTest, WritesOnAConnectionThePeerEndedSayItIsClosed) {
  // Whoever writes learns that the connection is gone, by its code and with the word "close" in
  // the text, whether the peer said goodbye (seen by the reader) or reset the connection (seen by
  // a write).
  struct Case {
    const char* path;
    bool readFirst;
  };
  for (const auto& [path, readFirst] : {Case{"/close", true}, Case{"/reset", false}}) {
    auto conn = dialWebSocket(plain(url(path)), withTimeout(5s));
    ASSERT_TRUE(conn) << conn.error().text();
    if (readFirst) {
      EXPECT_FALSE((*conn)->readMessage()) << path;
    }
    // Frames may be taken until the end is noticed; from then on writes fail.
    Status st = ok();
    for (int i = 0; i < 200 && st; ++i) {
      st = writeText(*conn, "{\"type\":\"heartbeat\"}");
      if (st) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().text().find("close"), std::string::npos) << path << ": " << st.error().text();
    EXPECT_TRUE(st.error().is(WebSocketErrc::Closed)) << path << ": " << st.error().text();
    st = writeText(*conn, "x");
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().text().find("close"), std::string::npos) << path << ": " << st.error().text();
  }
}

TEST_F(WebSocketClientTest, IncomingMessagesUpToTheLimit) {
  // Exactly the limit arrives whole; one byte more ends the connection instead of filling memory.
  auto conn = dialWebSocket(plain(url("/big-" + std::to_string(kMaxIncomingMessageBytes))), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  auto msg = (*conn)->readMessage();
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->size(), kMaxIncomingMessageBytes);

  conn = dialWebSocket(plain(url("/big-" + std::to_string(kMaxIncomingMessageBytes + 1))), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  msg = (*conn)->readMessage();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().text(), "websocket: read limit exceeded");
  EXPECT_FALSE((*conn)->readMessage());
}

// Writes are queued and written by the connection's own thread: from several threads at once, every
// frame arrives whole, each thread's frames in the order written.
TEST_F(WebSocketClientTest, QueuedWritesFromSeveralThreadsArriveWholeAndInOrder) {
  auto conn = dialWebSocket(plain(url("/echo")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  constexpr int kThreads = 4, kEach = 500;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(writeText(*conn, std::to_string(t) + ":" + std::to_string(i)));
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    (*conn)->setReadDeadline(Clock::now() + 10s);
    auto msg = (*conn)->readMessage();
    ASSERT_TRUE(msg) << "after " << n << " echoes: " << msg.error().text();
    const auto colon = msg->find(':');
    ASSERT_NE(colon, std::string::npos) << *msg;
    const int t = std::stoi(msg->substr(0, colon));
    ASSERT_TRUE(t >= 0 && t < kThreads) << *msg;
    EXPECT_EQ(std::stoi(msg->substr(colon + 1)), next[t]++) << *msg;
  }
}

// Messages are read ahead only up to a bound; reading resumes as the caller takes them, so a burst
// far beyond the bound arrives complete and in order after the caller was busy elsewhere.
TEST_F(WebSocketClientTest, ReadAheadPausesAndResumesWithoutLosingMessages) {
  auto conn = dialWebSocket(plain(url("/flood")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  auto first = (*conn)->readMessage();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->substr(0, 4), "0000");
  std::this_thread::sleep_for(500ms);  // the server has sent all 2 MiB by now
  for (int i = 1; i < 2000; ++i) {
    (*conn)->setReadDeadline(Clock::now() + 10s);
    auto msg = (*conn)->readMessage();
    ASSERT_TRUE(msg) << "message " << i << ": " << msg.error().text();
    char want[8];
    std::snprintf(want, sizeof want, "%04d", i);
    ASSERT_EQ(msg->substr(0, 4), want);
    EXPECT_EQ(msg->size(), 1024u);
  }
}

// A peer that stops reading never makes a writer wait: results queue up to the lane's bound and are
// refused beyond it, while answers and the periodic state are still taken; close() refuses all.
TEST_F(WebSocketClientTest, AFullQueueRefusesResultsWithoutWaitingAndStillTakesAnswers) {
  auto conn = dialWebSocket(plain(url("/silent")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  const std::string frame = incompressible(64 * 1024, 12345);
  std::size_t accepted = 0;
  Status last = ok();
  const auto start = Clock::now();
  while ((last = writeText(*conn, frame)) && accepted < (std::size_t{256} << 20)) accepted += frame.size();
  ASSERT_FALSE(last) << "the queue never filled";
  EXPECT_TRUE(last.error().is(WebSocketErrc::QueueFull)) << last.error().text();
  EXPECT_LT(Clock::now() - start, 20s) << "a writer waited";
  // The lane's bound, besides what the socket buffers and the server's small read-ahead took.
  EXPECT_GE(accepted, kInTurnLaneBytes);
  EXPECT_LT(accepted, kInTurnLaneBytes + (std::size_t{24} << 20));
  EXPECT_TRUE(writeText(*conn, "{\"type\":\"pong\"}", SendLane::Reply));
  EXPECT_TRUE(writeText(*conn, "{\"type\":\"heartbeat\"}", SendLane::Latest, "heartbeat"));
  EXPECT_FALSE((*conn)->flush(200ms)) << "nothing can have been written";
  (*conn)->close();
  last = writeText(*conn, "{\"type\":\"pong\"}", SendLane::Reply);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "use of closed network connection");
  EXPECT_FALSE((*conn)->flush(5s)) << "what was queued was dropped with the connection";
}

// While the peer does not read, an answer handed over later goes out before the results still
// waiting, and a periodic frame that is still waiting is replaced by its newer value; the results
// keep their order, and flush reports when everything handed over has gone out.
TEST_F(WebSocketClientTest, AnswersGoAheadAndPeriodicFramesAreReplacedWhileThePeerIsNotReading) {
  auto conn = dialWebSocket(plain(url("/echo-after-1500")), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  // Far more than TCP's buffers on both sides hold, so most of it waits in the connection's queue.
  constexpr int kResults = 24;
  for (int i = 0; i < kResults; ++i) {
    std::string frame = incompressible(1 << 20, static_cast<uint32_t>(i + 1));
    frame.replace(0, 8, fmt::format("result{:02d}", i));
    ASSERT_TRUE(writeText(*conn, std::move(frame)));
  }
  ASSERT_TRUE(writeText(*conn, "answer", SendLane::Reply));
  ASSERT_TRUE(writeText(*conn, "state-1", SendLane::Latest, "state"));
  ASSERT_TRUE(writeText(*conn, "other-1", SendLane::Latest, "other"));
  ASSERT_TRUE(writeText(*conn, "state-2", SendLane::Latest, "state"));
  ASSERT_TRUE(writeText(*conn, "last", SendLane::InTurn));
  // The echoes are read beside the flush: the server stops reading while its echoes wait.
  std::vector<std::string> echoed;
  std::string readError;
  std::jthread reader([&] {
    for (;;) {
      (*conn)->setReadDeadline(Clock::now() + 30s);
      auto msg = (*conn)->readMessage();
      if (!msg) {
        readError = msg.error().text();
        return;
      }
      echoed.push_back(msg->size() > 64 ? msg->substr(0, 8) : *msg);
      if (*msg == "last") return;
    }
  });
  EXPECT_TRUE((*conn)->flush(60s));
  reader.join();
  ASSERT_EQ(readError, "") << "after " << echoed.size() << " echoes";
  const auto at = [&](const std::string& what) {
    return std::find(echoed.begin(), echoed.end(), what) - echoed.begin();
  };
  std::vector<std::string> results;
  for (const auto& e : echoed) {
    if (e.rfind("result", 0) == 0) results.push_back(e);
  }
  ASSERT_EQ(results.size(), std::size_t{kResults});
  for (int i = 0; i < kResults; ++i) EXPECT_EQ(results[std::size_t(i)], fmt::format("result{:02d}", i));
  EXPECT_LT(at("answer"), at(fmt::format("result{:02d}", kResults - 1))) << "the answer waited for the results";
  EXPECT_EQ(at("state-1"), std::ptrdiff_t(echoed.size())) << "the older state went out";
  EXPECT_LT(at("state-2"), at(fmt::format("result{:02d}", kResults - 1)));
  EXPECT_LT(at("state-2"), at("other-1")) << "a replaced frame keeps its place";
  EXPECT_EQ(echoed.back(), "last");
  EXPECT_EQ(echoed.size(), std::size_t{kResults} + 4);
}

// The upgrade request carries the URL's authority as written as Host (no default port added) and
// none of the client's own headers: no User-Agent, subprotocol or compression offer.
TEST(WebSocketDial, UpgradeRequestHeaders) {
  LoopbackServer server(
      [](int c) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(request.size()) +
                                  "\r\nConnection: close\r\n\r\n" + request;
        (void)!write(c, reply.data(), reply.size());
      },
      LoopbackServer::Options().onPort(80).withBacklog(1));
  if (!server.ok()) GTEST_SKIP() << "port 80 is not available here";
  WebSocketRefusal refusal;
  auto conn = dialWebSocket(plain("ws://127.0.0.1/devices?deviceId=pi-1"), withTimeout(5s), &refusal);
  ASSERT_FALSE(conn);
  EXPECT_EQ(refusal.status, 403);
  const std::string& request = refusal.body;
  EXPECT_EQ(request.rfind("GET /devices?deviceId=pi-1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
  for (const char* absent : {"User-Agent", "Sec-WebSocket-Protocol"})
    EXPECT_EQ(request.find(absent), std::string::npos) << absent << " in " << request;
  // The one extension offered: permessage-deflate with 4 KiB windows asked for both ways.
  EXPECT_NE(request.find("\r\nSec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=12; "
                         "client_max_window_bits=12\r\n"),
            std::string::npos)
      << request;
}

TEST(WebSocketDial, RefusedAndSilentServers) {
  // A port nobody listens on.
  int port = 0;
  int s = bindLoopback(port);
  ASSERT_GE(s, 0);
  auto refused = dialWebSocket(plain("ws://127.0.0.1:" + std::to_string(port) + "/devices"),
                               Context::withTimeout(Context::background(), 5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Listening but never answering the upgrade: the dial's time limit ends it.
  ASSERT_EQ(listen(s, 4), 0);
  auto start = Clock::now();
  auto silent = dialWebSocket(plain("ws://127.0.0.1:" + std::to_string(port) + "/devices"),
                              Context::withTimeout(Context::background(), 400ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 3s);
  close(s);
}

namespace {

// Reads exactly n bytes; false when the peer closed first.
bool readFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// A long message is written as one final text frame, not split into fragments.
TEST(WebSocketDial, LongMessageIsOneFrame) {

  struct Frame {
    int first = -1;  // FIN bit and opcode
    uint64_t length = 0;
  } frame;
  LoopbackServer server([&frame](int c) {
    std::string request;
    char ch;
    while (request.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) request.push_back(ch);
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    const std::string key =
        at == std::string::npos ? "" : request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    unsigned char accept64[64] = {};
    EVP_EncodeBlock(accept64, digest, SHA_DIGEST_LENGTH);
    const std::string reply =
        std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<const char*>(accept64) + "\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    unsigned char head[2];
    if (readFull(c, head, 2)) {
      frame.first = head[0];
      frame.length = head[1] & 0x7f;
      unsigned char ext[8] = {};
      if (frame.length == 126 && readFull(c, ext, 2)) frame.length = (uint64_t{ext[0]} << 8) | ext[1];
      if (frame.length == 127 && readFull(c, ext, 8)) {
        frame.length = 0;
        for (unsigned char b : ext) frame.length = (frame.length << 8) | b;
      }
      // The mask and the payload are read so that the client's write completes.
      std::string rest(frame.length + 4, '\0');
      (void)readFull(c, rest.data(), rest.size());
    }
  });
  ASSERT_TRUE(server.ok());
  auto conn = dialWebSocket(plain("ws://127.0.0.1:" + std::to_string(server.port()) + "/devices"), withTimeout(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE(writeText(*conn, std::string(200000, 'x')));
  ASSERT_TRUE(eventually([&] { return server.handled() == 1; }));
  EXPECT_EQ(frame.first, 0x81);  // FIN, text
  EXPECT_EQ(frame.length, 200000u);
}
