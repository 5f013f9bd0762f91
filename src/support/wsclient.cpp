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
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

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

// A write failed because the connection no longer exists: closed here, closed or reset by the
// peer. Callers tell a closed connection by the word "close" in the error.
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

// Incoming messages are read ahead into a queue up to this many bytes (at least one message), so a
// reader that keeps up never waits for the I/O thread; past it the socket is left to TCP flow control.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// Outgoing frames queue up to this many bytes (any one frame fits an empty queue); past it writers
// wait, so a peer that stops reading cannot make the queue grow without end.
constexpr std::size_t kWriteQueueBytes = 4 * 1024 * 1024;

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kReadLimitText = "websocket: read limit exceeded";
constexpr std::size_t kReadPieceBytes = 64 * 1024;

// Reads and writes go through queues that the I/O thread services: a caller never waits for the
// I/O thread to be scheduled unless a queue is empty (reads) or full (writes). Under a burst of
// work, waiting for that wake-up on every frame cost milliseconds each.
class BeastConnection : public WebSocketConnection, public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection() : work_(asio::make_work_guard(ioc_)), sslCtx_(asio::ssl::context::tls_client) {}

  // Creates the stream once the TLS context is configured (an SSL object takes the context's
  // settings when it is created) and starts the I/O thread.
  void start(bool secure) {
    if (secure) {
      ws_.emplace<SecureWS>(ioc_, sslCtx_);
    } else {
      ws_.emplace<PlainWS>(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConnection() override {
    if (!thread_.joinable()) return;
    runOnIO([this] { closeSocket(); });
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::ssl::context& sslContext() { return sslCtx_; }

  // hostHeader is the URL's authority as written (no port added when the URL has none).
  Status dial(const std::string& host, const std::string& port, const std::string& hostHeader,
              const std::string& target, const WebSocketDialOptions& opts, const Context& ctx,
              WebSocketRefusal* refusal) {
    struct DialState {
      explicit DialState(asio::io_context& ioc) : guard(ioc) {}
      asio::steady_timer guard;
      bool timedOut = false;
      std::promise<Status> done;
    };
    auto state = std::make_shared<DialState>(ioc_);
    auto fut = state->done.get_future();
    asio::post(ioc_, [this, state, host, port, hostHeader, target, opts, refusal, remaining = ctx.remaining()] {
      if (remaining) {
        state->guard.expires_after(*remaining);
        state->guard.async_wait([this, state](boost::system::error_code ec) {
          if (!ec) {
            state->timedOut = true;
            closeSocket();
          }
        });
      }
      startDial(host, port, hostHeader, target, opts, refusal, [state](Status st) {
        state->guard.cancel();
        state->done.set_value(std::move(st));
      });
    });
    {
      // Cancellation of ctx ends the dial early as well.
      std::stop_callback onCancel(ctx.token(), [this, state] {
        asio::post(ioc_, [this, state] {
          state->timedOut = true;
          closeSocket();
        });
      });
      fut.wait();
    }
    Status st = fut.get();
    bool timedOut = false;
    runOnIO([&] { timedOut = state->timedOut; });
    if (!st && timedOut) {
      return fail(fmt::format("dial tcp {}: i/o timeout",
                              host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port));
    }
    return st;
  }

  Status writeText(std::string_view payload) override {
    std::unique_lock lk(mu_);
    outboxRoom_.wait(lk, [&] {
      return closed_ || writeError_ || outboxBytes_ == 0 || outboxBytes_ + payload.size() <= kWriteQueueBytes;
    });
    if (writeError_) return tl::unexpected(*writeError_);
    // A connection whose reading has ended (the peer closed or reset it, a read timed out) is
    // closed for writing too, and says so, rather than taking frames that will never arrive.
    if (closed_ || readError_) return fail(kClosedText);
    outbox_.push_back(std::make_shared<const std::string>(payload));
    outboxBytes_ += payload.size();
    if (!writing_) {
      writing_ = true;
      asio::post(ioc_, [this] { writeNext(); });
    }
    return ok();
  }

  bool flush(Clock::duration limit) override {
    std::unique_lock lk(mu_);
    outboxRoom_.wait_for(lk, limit, [&] { return closed_ || writeError_ || outbox_.empty(); });
    return outbox_.empty() && !writeError_;
  }

  Result<std::string> readMessage() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return tl::unexpected(readError_.value_or(Error(kClosedText)));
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

  void closeSocket() {
    if (auto* l = lowest()) {
      boost::system::error_code ec;
      l->socket().shutdown(tcp::socket::shutdown_both, ec);
      l->socket().close(ec);
    }
  }

  // Marks the connection closed for every caller at once and has the I/O thread drop the socket;
  // queued frames that were not written yet are dropped with it. Requires mu_.
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    if (!readError_) readError_ = Error(kClosedText);
    inbox_.clear();
    inboxBytes_ = 0;
    inboxChanged_.notify_all();
    outboxRoom_.notify_all();
    asio::post(ioc_, [this] { closeSocket(); });
  }

  // Requires mu_. The read loop runs on the I/O thread until the read-ahead queue is full or the
  // read side fails.
  void startReading() {
    reading_ = true;
    asio::post(ioc_, [this] { readNext(); });
  }

  // I/O thread only.
  void readNext() { readPiece(std::make_shared<beast::flat_buffer>()); }

  // I/O thread only. A message is read a piece at a time, so one beyond the limit is refused
  // before it is held whole: the connection then ends with close code 1009.
  void readPiece(std::shared_ptr<beast::flat_buffer> buffer) {
    withStream([&](auto& ws) {
      ws.async_read_some(*buffer, kReadPieceBytes, [this, buffer, &ws](boost::system::error_code ec, std::size_t) {
        if (!ec && buffer->size() <= kMaxIncomingMessageBytes && !ws.is_message_done()) {
          readPiece(buffer);
          return;
        }
        std::unique_lock lk(mu_);
        if (!ec && buffer->size() > kMaxIncomingMessageBytes) {
          buffer->clear();
          buffer->shrink_to_fit();
          if (!readError_) readError_ = Error(kReadLimitText);
          reading_ = false;
          inboxChanged_.notify_all();
          // The close frame goes out after the frames already queued, never beside a write.
          if (!closed_ && !writeError_) {
            outbox_.push_back(nullptr);
            if (!writing_) {
              writing_ = true;
              asio::post(ioc_, [this] { writeNext(); });
            }
          }
          return;
        }
        if (!ec && !closed_) {
          std::string msg = beast::buffers_to_string(buffer->data());
          inboxBytes_ += msg.size();
          inbox_.push_back(std::move(msg));
        } else if (!readError_) {
          if (ec == websocket::error::closed) {
            readError_ = Error(closeText(ws.reason()));
          } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            readError_ = Error(kClosedText);
          } else {
            readError_ = Error(describe(ec));
          }
        }
        inboxChanged_.notify_all();
        if (readError_ || inboxBytes_ >= kReadAheadBytes) {
          reading_ = false;
          return;
        }
        lk.unlock();
        readNext();
      });
    });
  }

  // I/O thread only. The frame stays at the head of the queue, and counted, until it is written.
  void writeNext() {
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty() || closed_ || writeError_) {
        writing_ = false;
        return;
      }
      frame = outbox_.front();
    }
    if (!frame) {
      // The closing handshake after a refused message: close code 1009 ("message too big").
      withStream([&](auto& ws) {
        ws.async_close(websocket::close_reason(websocket::close_code::too_big), [this](boost::system::error_code) {
          std::lock_guard lk(mu_);
          outbox_.clear();
          outboxBytes_ = 0;
          writing_ = false;
          outboxRoom_.notify_all();
        });
      });
      return;
    }
    withStream([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(*frame), [this, frame](boost::system::error_code ec, std::size_t) {
        std::unique_lock lk(mu_);
        if (!outbox_.empty() && outbox_.front() == frame) {
          outbox_.pop_front();
          outboxBytes_ -= frame->size();
        }
        outboxRoom_.notify_all();
        if (ec && !writeError_) {
          writeError_ = closed_ || connectionGone(ec) ? Error(kClosedText) : Error(describe(ec));
        }
        if (writeError_ || closed_) {
          outbox_.clear();
          outboxBytes_ = 0;
        }
        if (outbox_.empty()) {
          writing_ = false;
          return;
        }
        lk.unlock();
        writeNext();
      });
    });
  }

  // Runs fn on the I/O thread and waits for it.
  void runOnIO(std::function<void()> fn) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    fut.wait();
  }

  void startDial(const std::string& host, const std::string& port, const std::string& hostHeader,
                 const std::string& target, const WebSocketDialOptions& opts, WebSocketRefusal* refusal,
                 std::function<void(Status)> finish) {
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    const std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    resolver->async_resolve(
        host, port,
        [this, resolver, hostPort, hostHeader, host, target, opts, refusal, finish](
            boost::system::error_code ec, tcp::resolver::results_type results) {
          if (ec) return finish(fail(fmt::format("dial tcp: lookup {}: {}", host, describe(ec))));
          lowest()->async_connect(results, [this, hostPort, hostHeader, target, opts, refusal, finish](
                                               boost::system::error_code ec, const tcp::endpoint&) {
            if (ec) return finish(fail(fmt::format("dial tcp {}: connect: {}", hostPort, describe(ec))));
            if (opts.detectDeadLinks) enableDeadLinkDetection(lowest()->socket().native_handle());
            auto upgrade = [this, hostHeader, target, refusal, finish]() {
              withStream([&](auto& ws) {
                // Incoming messages are limited by the reader (a piece at a time, see readPiece);
                // every outgoing message goes out as one frame, however long.
                ws.read_message_max(0);
                ws.auto_fragment(false);
                ws.set_option(websocket::stream_base::decorator(
                    [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
                ws.set_option(deflateOffer());
                auto res = std::make_shared<websocket::response_type>();
                ws.async_handshake(*res, hostHeader, target, [res, refusal, finish](boost::system::error_code ec) {
                  if (!ec) return finish(ok());
                  if (res->result_int() != 0 && res->result_int() != 101) {
                    if (refusal) {
                      refusal->status = static_cast<int>(res->result_int());
                      refusal->body = res->body().substr(0, 512);
                    }
                    return finish(fail("websocket: bad handshake"));
                  }
                  finish(fail(describe(ec)));
                });
              });
            };
            if (auto* s = std::get_if<SecureWS>(&ws_)) {
              if (opts.configureConnection) {
                if (auto st = opts.configureConnection(s->next_layer().native_handle()); !st) return finish(st);
              }
              s->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              [finish, upgrade](boost::system::error_code ec) {
                                                if (ec) return finish(fail(describe(ec)));
                                                upgrade();
                                              });
            } else {
              upgrade();
            }
          });
        });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::context sslCtx_;
  std::variant<std::monostate, PlainWS, SecureWS> ws_;
  std::thread thread_;

  // Shared between the I/O thread and callers.
  std::mutex mu_;
  std::condition_variable inboxChanged_;           // a message or a read error arrived, the deadline moved, closed
  std::condition_variable outboxRoom_;             // a frame was written, a write failed, closed
  std::deque<std::string> inbox_;                  // guarded by mu_
  std::size_t inboxBytes_ = 0;                     // guarded by mu_
  bool reading_ = false;                           // guarded by mu_; a read is posted or outstanding
  std::optional<Error> readError_;                 // guarded by mu_; every later read returns it
  std::optional<Clock::time_point> readDeadline_;  // guarded by mu_
  std::deque<std::shared_ptr<const std::string>> outbox_;  // guarded by mu_
  std::size_t outboxBytes_ = 0;                            // guarded by mu_; includes the frame being written
  bool writing_ = false;                                   // guarded by mu_; the I/O thread is working through outbox_
  std::optional<Error> writeError_;                        // guarded by mu_; every later write returns it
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

  auto conn = std::make_shared<BeastConnection>();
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
