#include "support/wsclient.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include "support/tcpinfo.hpp"

namespace orvella {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// permessage-deflate, offered on every dial and used only when the server accepts it. Context
// takeover stays on, so each heartbeat compresses against the ones before it. The offer asks for
// 4 KiB windows both ways (a few heartbeats); a server that leaves our window unbounded in its
// answer lets the deflater use 32 KiB. Memory level 4 keeps the deflater's hash tables small:
// per connection at most about 2 x 32 KiB window + 2 x 32 KiB chain + 4 KiB hash + 4 KiB pending
// for deflate, and the negotiated window (4 KiB when the server honours the offer) for inflate.
websocket::permessage_deflate deflateOffer() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.server_max_window_bits = 12;
  pmd.client_max_window_bits = 12;
  pmd.memLevel = 4;
  pmd.compLevel = 6;
  return pmd;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (reason ? reason : buf);
  }
  return lowerFirst(ec.message());
}

// The error of a failed stream operation, with the code of its area where a caller decides on it.
Error describeError(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return Error(TlsErrc::UnexpectedEOF, describe(ec));
  if (ec.category() == asio::error::get_ssl_category()) return Error(TlsErrc::Failed, describe(ec));
  if (ec == websocket::condition::handshake_failed) return Error(HttpErrc::UpgradeFailed, describe(ec));
  return Error(describe(ec));
}

// A write failed because the connection no longer exists: closed here, closed or reset by the
// peer. Such a write fails with WebSocketErrc::Closed.
bool connectionGone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::not_connected || ec == asio::error::shut_down || ec == asio::error::eof ||
         ec == websocket::error::closed || ec == asio::ssl::error::stream_truncated;
}

std::string closeText(const websocket::close_reason& cr) {
  // The peer closed with a close frame: "websocket: close 1000 (normal): reason". A close frame
  // without a status code counts as 1005 (no status).
  const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
  std::string text = fmt::format("websocket: close {}", code);
  switch (code) {
    case 1000:
      text += " (normal)";
      break;
    case 1001:
      text += " (going away)";
      break;
    case 1002:
      text += " (protocol error)";
      break;
    case 1003:
      text += " (unsupported data)";
      break;
    case 1005:
      text += " (no status)";
      break;
    case 1006:
      text += " (abnormal closure)";
      break;
    case 1007:
      text += " (invalid payload data)";
      break;
    case 1008:
      text += " (policy violation)";
      break;
    case 1009:
      text += " (message too big)";
      break;
    case 1010:
      text += " (mandatory extension missing)";
      break;
    case 1011:
      text += " (internal server error)";
      break;
    case 1015:
      text += " (TLS handshake error)";
      break;
    default:
      break;
  }
  if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
  return text;
}

void noteAlert(const boost::system::error_code& ec, WebSocketRefusal* refusal) {
  if (refusal && ec.category() == asio::error::get_ssl_category())
    refusal->tlsAlert = tlsAlertOfOpenSSLError(static_cast<unsigned long>(ec.value()));
}

void enableDeadLinkDetection(int fd) {
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned int userTimeoutMs = 60000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Frames are whole messages written at once; holding one back for the peer's ACK of the
  // previous one (Nagle) would delay every second message by the peer's delayed-ACK time.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// Until a receiver takes them, incoming messages are read ahead into a queue up to this many bytes
// (at least one message), so a blocking reader that keeps up never waits for the loop; past it the
// socket is left to TCP flow control.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// While bytes wait to be written, the connection looks this often whether the peer took any.
constexpr auto kStallCheckPeriod = std::chrono::seconds(5);

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kReadLimitText = "websocket: read limit exceeded";
constexpr std::size_t kReadPieceBytes = 64 * 1024;

// Reads and writes go through queues that the loop services. A writer on any thread only posts its
// frame; the outgoing lanes, the frame on the wire, the write barriers and the stall check are the
// loop's alone. A blocking reader waits only while the read-ahead queue is empty. Every handler
// holds the connection alive until it has run.
class BeastConnection : public WebSocketConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  explicit BeastConnection(asio::io_context& loop) : loop_(loop), sslCtx_(asio::ssl::context::tls_client) {}

  // Creates the stream once the TLS context is configured (an SSL object takes the context's
  // settings when it is created).
  void start(bool secure) {
    if (secure) {
      ws_.emplace<SecureWS>(loop_, sslCtx_);
    } else {
      ws_.emplace<PlainWS>(loop_);
    }
  }

  asio::ssl::context& sslContext() { return sslCtx_; }

  // hostHeader is the URL's authority as written (no port added when the URL has none). Blocks
  // the caller, so never runs on the loop's thread.
  Status dial(const std::string& host, const std::string& port, const std::string& hostHeader,
              const std::string& target, const WebSocketDialOptions& opts, const Context& ctx,
              WebSocketRefusal* refusal) {
    if (onLoop()) return fail("websocket: dial on the event loop's thread");
    // The name is looked up here, on the caller's thread: an asynchronous lookup would keep a
    // resolver thread beside the loop for the rest of the process.
    const std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    boost::system::error_code resolveError;
    tcp::resolver resolver(loop_);
    auto results = resolver.resolve(host, port, resolveError);
    if (resolveError) return fail(fmt::format("dial tcp: lookup {}: {}", host, describe(resolveError)));

    struct DialState {
      explicit DialState(asio::io_context& ioc) : guard(ioc) {}
      asio::steady_timer guard;
      bool timedOut = false;  // loop only
      bool endedByTimeout = false;  // written before done is set, read after it
      std::promise<Status> done;
    };
    auto state = std::make_shared<DialState>(loop_);
    auto fut = state->done.get_future();
    auto self = shared_from_this();
    asio::post(loop_, [self, state, results, hostPort, hostHeader, target, opts, refusal, remaining = ctx.remaining()] {
      if (remaining) {
        state->guard.expires_after(*remaining);
        state->guard.async_wait([self, state](boost::system::error_code ec) {
          if (!ec) {
            state->timedOut = true;
            self->closeSocket();
          }
        });
      }
      self->startDial(results, hostPort, hostHeader, target, opts, refusal, [state](Status st) {
        state->guard.cancel();
        state->endedByTimeout = !st && state->timedOut;
        state->done.set_value(std::move(st));
      });
    });
    {
      // Cancellation of ctx ends the dial early as well.
      std::stop_callback onCancel(ctx.token(), [self, state] {
        asio::post(self->loop_, [self, state] {
          state->timedOut = true;
          self->closeSocket();
        });
      });
      fut.wait();
    }
    Status st = fut.get();
    if (state->endedByTimeout) return fail(fmt::format("dial tcp {}: i/o timeout", hostPort));
    return st;
  }

  Status send(OutgoingFrame frame) override {
    {
      std::lock_guard lk(mu_);
      if (writeError_) return tl::unexpected(*writeError_);
      // A connection whose reading has ended (the peer closed or reset it, a read timed out) is
      // closed for writing too, and says so, rather than taking frames that will never arrive.
      if (closed_ || readError_ || closing_) return fail(WebSocketErrc::Closed, kClosedText);
    }
    const std::size_t size = frame.text.size();
    const auto lane = static_cast<std::size_t>(frame.lane);
    const std::size_t before = laneBytes_[lane].fetch_add(size);
    const std::size_t bound = frame.lane == SendLane::Reply    ? kReplyLaneBytes
                              : frame.lane == SendLane::InTurn ? kInTurnLaneBytes
                                                               : SIZE_MAX;
    // Any one frame fits an empty lane, however long.
    if (before != 0 && (before + size > bound || before + size < before)) {
      laneBytes_[lane].fetch_sub(size);
      return fail(WebSocketErrc::QueueFull,
                  fmt::format("websocket: outgoing queue full ({} bytes waiting)", before));
    }
    handOver(Intake{std::make_shared<const std::string>(std::move(frame.text)), frame.lane, std::move(frame.slot), {}});
    return ok();
  }

  void whenWritten(std::function<void(bool)> done) override { handOver(Intake{nullptr, SendLane::InTurn, {}, std::move(done)}); }

  bool flush(Clock::duration limit) override {
    // The loop's own thread cannot wait for itself: it says whether anything is still queued.
    if (onLoop()) return !writesEnded_ && oldestPendingSeq() > lastSeq_;
    auto answer = std::make_shared<std::promise<bool>>();
    auto written = answer->get_future();
    whenWritten([answer](bool ok) { answer->set_value(ok); });
    return written.wait_for(limit) == std::future_status::ready && written.get();
  }

  void closeWhenWritten(Clock::duration limit) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closing_ = true;
    }
    asio::post(loop_, [self = shared_from_this(), limit] {
      if (self->writesEnded_) return self->close();
      self->closeWhenIdle_ = true;
      self->closeTimer_.expires_after(limit);
      self->closeTimer_.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->close();
      });
      if (!self->inFlight_ && self->oldestPendingSeq() > self->lastSeq_) self->close();
    });
  }

  Result<std::string> readMessage() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return tl::unexpected(readError_.value_or(Error(WebSocketErrc::Closed, kClosedText)));
      if (!inbox_.empty()) {
        std::string msg = std::move(inbox_.front());
        inbox_.pop_front();
        inboxBytes_ -= msg.size();
        if (!reading_ && !readError_ && inboxBytes_ <= kReadAheadBytes / 2) startReading();
        return msg;
      }
      if (readError_) return tl::unexpected(*readError_);
      if (!reading_) startReading();
      if (!readDeadline_) {
        inboxChanged_.wait(lk);
      } else if (Clock::now() >= *readDeadline_) {
        // As with a socket deadline: the connection is unusable after a read timed out.
        closeLocked();
        return fail("i/o timeout");
      } else {
        inboxChanged_.wait_until(lk, *readDeadline_);
      }
    }
  }

  void receive(std::function<void(Result<std::string>)> onMessage) override {
    asio::post(loop_, [self = shared_from_this(), onMessage = std::move(onMessage)]() mutable {
      self->receiver_ = std::move(onMessage);
      std::deque<std::string> ahead;
      {
        std::lock_guard lk(self->mu_);
        ahead.swap(self->inbox_);
        self->inboxBytes_ = 0;
      }
      // What was read ahead comes first, in order.
      for (auto& msg : ahead) {
        if (!self->receiver_) return;
        self->receiver_(std::move(msg));
      }
      bool read = false;
      std::optional<Error> ended;
      {
        std::lock_guard lk(self->mu_);
        if (self->readError_) {
          ended = self->readError_;
        } else if (!self->reading_) {
          self->reading_ = read = true;
        }
      }
      if (ended) {
        self->endReceiving(*ended);
      } else if (read) {
        self->readNext();
      }
    });
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lk(mu_);
    readDeadline_ = deadline;
    inboxChanged_.notify_all();
  }

  void close() override {
    std::lock_guard lk(mu_);
    closeLocked();
  }

 private:
  bool onLoop() const { return loop_.get_executor().running_in_this_thread(); }

  template <class F>
  void withStream(F&& f) {
    std::visit(
        [&](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
        },
        ws_);
  }

  beast::tcp_stream* lowest() {
    if (auto* p = std::get_if<PlainWS>(&ws_)) return &beast::get_lowest_layer(*p);
    if (auto* s = std::get_if<SecureWS>(&ws_)) return &beast::get_lowest_layer(*s);
    return nullptr;
  }

  // Loop only.
  void closeSocket() {
    if (auto* l = lowest()) {
      boost::system::error_code ec;
      l->socket().shutdown(tcp::socket::shutdown_both, ec);
      l->socket().close(ec);
    }
  }

  // Marks the connection closed for every caller at once and has the loop drop the socket;
  // queued frames that were not written yet are dropped with it. Requires mu_.
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    if (!readError_) readError_ = Error(WebSocketErrc::Closed, kClosedText);
    inbox_.clear();
    inboxBytes_ = 0;
    inboxChanged_.notify_all();
    asio::post(loop_, [self = shared_from_this()] {
      self->closeSocket();
      self->endWrites();
    });
  }

  // Requires mu_. The read loop runs on the loop until the read-ahead queue is full or the read
  // side fails; while a receiver takes the messages, until the read side fails.
  void startReading() {
    reading_ = true;
    asio::post(loop_, [self = shared_from_this()] { self->readNext(); });
  }

  // Loop only: the receiver's last call.
  void endReceiving(const Error& error) {
    auto receiver = std::move(receiver_);
    receiver_ = nullptr;
    if (receiver) receiver(tl::unexpected(error));
  }

  // Loop only.
  void readNext() { readPiece(std::make_shared<beast::flat_buffer>()); }

  // Loop only. A message is read a piece at a time, so one beyond the limit is refused before it
  // is held whole: the connection then ends with close code 1009.
  void readPiece(std::shared_ptr<beast::flat_buffer> buffer) {
    withStream([&](auto& ws) {
      ws.async_read_some(*buffer, kReadPieceBytes,
                         [self = shared_from_this(), buffer, &ws](boost::system::error_code ec, std::size_t) {
                           self->pieceRead(ws, buffer, ec);
                         });
    });
  }

  template <class WS>
  void pieceRead(WS& ws, std::shared_ptr<beast::flat_buffer> buffer, boost::system::error_code ec) {
    if (!ec && buffer->size() <= kMaxIncomingMessageBytes && !ws.is_message_done()) {
      readPiece(buffer);
      return;
    }
    std::optional<std::string> delivered;
    std::optional<Error> ended;
    bool more = false;
    bool closeFrameDue = false;
    {
      std::unique_lock lk(mu_);
      if (!ec && buffer->size() > kMaxIncomingMessageBytes) {
        buffer->clear();
        buffer->shrink_to_fit();
        if (!readError_) readError_ = Error(kReadLimitText);
        reading_ = false;
        inboxChanged_.notify_all();
        // The close frame goes out after the frames already queued, never beside a write. A
        // receiver learns of the end once it has gone out, so closing cannot cut it off.
        if (!closed_ && !writeError_) {
          closeFrameDue = true;
        } else {
          ended = readError_;
        }
      } else {
        if (!ec && closing_) {
          // Closing after the last writes: the owner has let go of the connection, so what
          // arrives now is no longer taken.
        } else if (!ec && !closed_) {
          std::string msg = beast::buffers_to_string(buffer->data());
          if (receiver_) {
            delivered = std::move(msg);
          } else {
            inboxBytes_ += msg.size();
            inbox_.push_back(std::move(msg));
          }
        } else if (!readError_) {
          if (ec == websocket::error::closed) {
            readError_ = Error(WebSocketErrc::Closed, closeText(ws.reason()));
          } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            readError_ = Error(WebSocketErrc::Closed, kClosedText);
          } else {
            readError_ = describeError(ec);
          }
        }
        inboxChanged_.notify_all();
        if (readError_ || (!receiver_ && inboxBytes_ >= kReadAheadBytes)) {
          reading_ = false;
          ended = readError_;
        } else {
          more = true;
        }
      }
    }
    if (closeFrameDue) {
      lanes_[static_cast<std::size_t>(SendLane::InTurn)].push_back(Pending{nullptr, ++lastSeq_, {}});
      writeNext();
    }
    if (delivered && receiver_) receiver_(std::move(*delivered));
    if (ended) {
      if (receiver_) endReceiving(*ended);
      return;
    }
    if (more) readNext();
  }

  // Loop only. A frame that is still waiting; text null for the closing handshake after a refused
  // message.
  struct Pending {
    std::shared_ptr<const std::string> text;
    uint64_t seq = 0;
    std::string slot;
  };

  // Loop only.
  std::deque<Pending>& lane(SendLane l) { return lanes_[static_cast<std::size_t>(l)]; }

  // Loop only. The sequence number of the oldest frame not yet written (in flight or waiting); one
  // past the last taken when there is none. Within a lane sequence numbers rise (a replaced frame
  // keeps its place and number), so the lanes' heads suffice.
  uint64_t oldestPendingSeq() const {
    uint64_t oldest = lastSeq_ + 1;
    if (inFlight_) oldest = std::min(oldest, inFlight_->seq);
    for (const auto& l : lanes_) {
      if (!l.empty()) oldest = std::min(oldest, l.front().seq);
    }
    return oldest;
  }

  std::size_t bytesWaiting() const {
    std::size_t total = 0;
    for (const auto& b : laneBytes_) total += b.load();
    return total;
  }

  // A frame or a barrier on its way from a caller to the loop.
  struct Intake {
    std::shared_ptr<const std::string> text;  // null: a barrier
    SendLane lane = SendLane::InTurn;
    std::string slot;
    std::function<void(bool)> barrier;
  };

  // Any thread. Frames and barriers reach the loop in the order handed over; one posted handler
  // takes all that arrived meanwhile, so a burst of results costs the loop one wake-up, not one
  // per frame.
  void handOver(Intake item) {
    bool post = false;
    {
      std::lock_guard lk(intakeMu_);
      intake_.push_back(std::move(item));
      post = !intakePosted_;
      intakePosted_ = true;
    }
    if (post) asio::post(loop_, [self = shared_from_this()] { self->takeIntake(); });
  }

  // Loop only.
  void takeIntake() {
    std::vector<Intake> items;
    {
      std::lock_guard lk(intakeMu_);
      items.swap(intake_);
      intakePosted_ = false;
    }
    for (Intake& item : items) {
      if (item.text) {
        enqueue(std::move(item.text), item.lane, std::move(item.slot));
      } else if (writesEnded_) {
        item.barrier(false);
      } else if (oldestPendingSeq() > lastSeq_) {
        item.barrier(true);
      } else {
        barriers_.emplace_back(lastSeq_, std::move(item.barrier));
      }
    }
  }

  // Loop only: a frame handed over by send().
  void enqueue(std::shared_ptr<const std::string> text, SendLane l, std::string slot) {
    if (writesEnded_) {
      // Closed after send() took it: the frame goes with the connection.
      laneBytes_[static_cast<std::size_t>(l)].fetch_sub(text->size());
      return;
    }
    if (l == SendLane::Latest) {
      for (Pending& p : lane(l)) {
        if (p.slot == slot) {
          laneBytes_[static_cast<std::size_t>(l)].fetch_sub(p.text->size());
          p.text = std::move(text);
          return;
        }
      }
    }
    lane(l).push_back(Pending{std::move(text), ++lastSeq_, std::move(slot)});
    watchForStall();
    writeNext();
  }

  // Loop only. Starts the next write unless one is on the wire: answers first, then the periodic
  // state, then everything else in order.
  void writeNext() {
    if (inFlight_ || writesEnded_) return;
    SendLane from = SendLane::Reply;
    for (SendLane l : {SendLane::Reply, SendLane::Latest, SendLane::InTurn}) {
      if (!lane(l).empty()) {
        from = l;
        break;
      }
    }
    if (lane(from).empty()) {
      if (closeWhenIdle_) close();
      return;
    }
    inFlight_ = std::move(lane(from).front());
    inFlightLane_ = from;
    lane(from).pop_front();
    if (!inFlight_->text) {
      // The closing handshake after a refused message: close code 1009 ("message too big").
      withStream([&](auto& ws) {
        ws.async_close(websocket::close_reason(websocket::close_code::too_big),
                       [self = shared_from_this()](boost::system::error_code) {
                         self->inFlight_.reset();
                         self->endWrites();
                         std::optional<Error> ended;
                         {
                           std::lock_guard lk(self->mu_);
                           ended = self->readError_;
                         }
                         if (ended && self->receiver_) self->endReceiving(*ended);
                       });
      });
      return;
    }
    withStream([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(*inFlight_->text), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  std::size_t) { self->frameWritten(ec); });
    });
  }

  // Loop only.
  void frameWritten(boost::system::error_code ec) {
    if (inFlight_) {
      laneBytes_[static_cast<std::size_t>(inFlightLane_)].fetch_sub(inFlight_->text->size());
      inFlight_.reset();
    }
    bool ended = false;
    {
      std::lock_guard lk(mu_);
      if (ec && !writeError_) {
        writeError_ = closed_ || connectionGone(ec) ? Error(WebSocketErrc::Closed, kClosedText) : describeError(ec);
      }
      ended = writeError_ || closed_;
    }
    if (ended) return endWrites();
    const uint64_t oldest = oldestPendingSeq();
    while (!barriers_.empty() && barriers_.front().first < oldest) {
      auto done = std::move(barriers_.front().second);
      barriers_.pop_front();
      done(true);
    }
    writeNext();
  }

  // Loop only: no frame will be written any more (closed, or a write failed). What waits is
  // dropped and every barrier answered.
  void endWrites() {
    if (writesEnded_) return;
    writesEnded_ = true;
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
      for (const Pending& p : lanes_[l]) {
        if (p.text) laneBytes_[l].fetch_sub(p.text->size());
      }
      lanes_[l].clear();
    }
    stallTimer_.cancel();
    closeTimer_.cancel();
    auto barriers = std::move(barriers_);
    barriers_.clear();
    for (auto& [seq, done] : barriers) done(false);
  }

  // Loop only. While frames wait, looks every few seconds whether the peer has acknowledged any
  // byte; one that took none for kStallLimit ends the connection as stalled. Not armed while
  // nothing waits, so an idle connection costs no wake-up.
  void watchForStall() {
    if (stallWatched_ || writesEnded_) return;
    auto* l = lowest();
    if (!l) return;
    const auto progress = tcpSendProgress(l->socket().native_handle());
    if (!progress) return;  // no acknowledgement counter: TCP's own limits alone apply
    stallWatched_ = true;
    ackedAtProgress_ = progress->bytesAcked;
    lastProgress_ = Clock::now();
    armStallCheck();
  }

  void armStallCheck() {
    stallTimer_.expires_after(kStallCheckPeriod);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->checkStall();
    });
  }

  void checkStall() {
    if (writesEnded_) return;
    auto* l = lowest();
    const auto progress = l ? tcpSendProgress(l->socket().native_handle()) : std::nullopt;
    if (!progress) {
      stallWatched_ = false;
      return;
    }
    const auto now = Clock::now();
    if (progress->bytesAcked != ackedAtProgress_) {
      ackedAtProgress_ = progress->bytesAcked;
      lastProgress_ = now;
    }
    const std::size_t waiting = bytesWaiting() + progress->unacked;
    if (waiting == 0) {
      stallWatched_ = false;
      return;
    }
    if (now - lastProgress_ < kStallLimit) return armStallCheck();
    stallWatched_ = false;
    std::lock_guard lk(mu_);
    if (!readError_) {
      readError_ = Error(WebSocketErrc::Stalled,
                         fmt::format("connection stalled: the peer took no data for {} s while {} bytes waited",
                                     std::chrono::duration_cast<std::chrono::seconds>(now - lastProgress_).count(),
                                     waiting));
    }
    closeLocked();
  }

  void startDial(const tcp::resolver::results_type& results, const std::string& hostPort,
                 const std::string& hostHeader, const std::string& target, const WebSocketDialOptions& opts,
                 WebSocketRefusal* refusal, std::function<void(Status)> finish) {
    auto self = shared_from_this();
    lowest()->async_connect(results, [self, hostPort, hostHeader, target, opts, refusal, finish](
                                         boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(fail(fmt::format("dial tcp {}: connect: {}", hostPort, describe(ec))));
      if (opts.detectDeadLinks) enableDeadLinkDetection(self->lowest()->socket().native_handle());
      auto upgrade = [self, hostHeader, target, refusal, finish]() {
        self->withStream([&](auto& ws) {
          // Incoming messages are limited by the reader (a piece at a time, see readPiece);
          // every outgoing message goes out as one frame, however long.
          ws.read_message_max(0);
          ws.auto_fragment(false);
          ws.set_option(websocket::stream_base::decorator(
              [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
          ws.set_option(deflateOffer());
          auto res = std::make_shared<websocket::response_type>();
          ws.async_handshake(*res, hostHeader, target, [self, res, refusal, finish](boost::system::error_code ec) {
            if (!ec) return finish(ok());
            // Only an HTTP answer is a refused upgrade; a TLS alert after the handshake
            // (a client certificate refused under TLS 1.3) arrives here as a read error.
            if (ec == websocket::error::upgrade_declined) {
              if (refusal) {
                refusal->status = static_cast<int>(res->result_int());
                refusal->body = res->body().substr(0, 512);
              }
              return finish(fail(HttpErrc::UpgradeFailed, "websocket: bad handshake"));
            }
            noteAlert(ec, refusal);
            finish(tl::unexpected(describeError(ec)));
          });
        });
      };
      if (auto* s = std::get_if<SecureWS>(&self->ws_)) {
        if (opts.configureConnection) {
          if (auto st = opts.configureConnection(s->next_layer().native_handle()); !st) return finish(st);
        }
        s->next_layer().async_handshake(asio::ssl::stream_base::client,
                                        [self, finish, upgrade, refusal](boost::system::error_code ec) {
                                          if (ec) {
                                            noteAlert(ec, refusal);
                                            return finish(tl::unexpected(describeError(ec)));
                                          }
                                          upgrade();
                                        });
      } else {
        upgrade();
      }
    });
  }

  asio::io_context& loop_;
  asio::ssl::context sslCtx_;
  // Loop only: the outgoing side.
  std::array<std::deque<Pending>, 3> lanes_;  // by SendLane
  std::optional<Pending> inFlight_;           // the frame on the wire
  SendLane inFlightLane_ = SendLane::InTurn;
  uint64_t lastSeq_ = 0;  // of the last frame taken into a lane
  std::deque<std::pair<uint64_t, std::function<void(bool)>>> barriers_;  // (last frame waited for, done)
  bool writesEnded_ = false;
  bool closeWhenIdle_ = false;  // closeWhenWritten: close once nothing waits
  asio::steady_timer closeTimer_{loop_};
  asio::steady_timer stallTimer_{loop_};
  bool stallWatched_ = false;
  uint64_t ackedAtProgress_ = 0;
  Clock::time_point lastProgress_{};
  // Bytes taken by send() and not yet written or dropped, by lane: send() checks the bounds on
  // the caller's thread, the loop gives the bytes back.
  std::array<std::atomic<std::size_t>, 3> laneBytes_{};
  std::mutex intakeMu_;           // guards intake_ and intakePosted_; held only to add or take
  std::vector<Intake> intake_;
  bool intakePosted_ = false;     // a takeIntake is posted and has not yet taken the intake
  std::variant<std::monostate, PlainWS, SecureWS> ws_;
  // Loop only: takes every incoming message once receive() was called.
  std::function<void(Result<std::string>)> receiver_;

  // Shared between the loop and callers.
  std::mutex mu_;
  std::condition_variable inboxChanged_;           // a message or a read error arrived, the deadline moved, closed
  std::deque<std::string> inbox_;                  // guarded by mu_
  std::size_t inboxBytes_ = 0;                     // guarded by mu_
  bool reading_ = false;                           // guarded by mu_; a read is posted or outstanding
  std::optional<Error> readError_;                 // guarded by mu_; every later read returns it
  std::optional<Clock::time_point> readDeadline_;  // guarded by mu_
  std::optional<Error> writeError_;                        // guarded by mu_; every later write returns it
  bool closing_ = false;                                   // guarded by mu_; closeWhenWritten takes no more
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<WebSocketConnection>> dialWebSocket(const WebSocketDialOptions& opts, const Context& ctx,
                                                           WebSocketRefusal* refusal) {
  auto url = boost::urls::parse_uri(opts.url);
  if (!url) return fail(fmt::format("parse {}: invalid URL", opts.url));
  const std::string scheme(url->scheme());
  const bool secure = scheme == "wss";
  if (!secure && scheme != "ws") return fail(fmt::format("malformed ws or wss URL"));
  std::string host(url->encoded_host_address());
  std::string port = url->has_port() ? std::string(url->port()) : (secure ? "443" : "80");
  std::string target(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());

  if (!opts.loop) return fail("websocket: no event loop");
  auto conn = std::make_shared<BeastConnection>(*opts.loop);
  if (secure) {
    if (!opts.configureContext) return fail("no TLS configuration for a wss URL");
    if (auto st = opts.configureContext(conn->sslContext().native_handle()); !st) return tl::unexpected(st.error());
  }
  conn->start(secure);
  const std::string hostHeader(url->encoded_host_and_port());
  if (auto st = conn->dial(host, port, hostHeader, target, opts, ctx, refusal); !st) return tl::unexpected(st.error());
  return std::shared_ptr<WebSocketConnection>(conn);
}

}  // namespace orvella
