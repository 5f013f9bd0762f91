#pragma once
// WebSocket client over Boost.Beast. Every stream operation of a connection runs on the event loop
// it was dialled on. Callers hand frames over through queues (see wsconn.hpp), so the connection
// may be used from any thread, and close() from another thread wakes a blocked read.
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/tls_alert.hpp"
#include "support/wsconn.hpp"

namespace orvella {

struct WebSocketDialOptions {
  std::string url;  // ws://host[:port]/path?query or wss://...
  // The loop that carries the connection; required. Another thread must run it.
  boost::asio::io_context* loop = nullptr;
  // Applies the client TLS configuration to the connection's SSL_CTX and to the SSL object
  // (server name, host check). Required for wss.
  std::function<Status(SSL_CTX*)> configureContext;
  std::function<Status(SSL*)> configureConnection;
  // TCP keepalive with short intervals and a user timeout, so that a silently broken link fails
  // the read within about 90 s.
  bool detectDeadLinks = true;
};

// The server's answer when it refused the upgrade (status 0 when there was no HTTP answer).
struct WebSocketRefusal {
  int status = 0;
  std::string body;  // at most 512 bytes
  // The alert with which the server ended the TLS handshake (under TLS 1.3 a refused client
  // certificate arrives after the handshake, on the upgrade's first read); None without one.
  TLSAlert tlsAlert = TLSAlert::None;
};

// Dials with name lookup, TCP connect, TLS handshake (wss) and HTTP upgrade, the last three bounded
// by ctx. Sends no headers of its own beyond the upgrade's and no subprotocol; offers
// permessage-deflate (used when the server accepts it). Blocks: never called on the loop's own
// thread.
Result<std::shared_ptr<WebSocketConnection>> dialWebSocket(const WebSocketDialOptions& opts, const Context& ctx,
                                                           WebSocketRefusal* refusal = nullptr);

}  // namespace orvella
