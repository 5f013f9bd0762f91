#pragma once
// HTTP/1.1 client over Boost.Beast, on the same TLS configuration object as the WebSocket
// connection. Its model: a request blocks its caller, which is always a task (a connection attempt,
// a playlist synchronisation with its downloads, an enrolment), never the agent's event loop. Each
// exchange is a chain of asynchronous operations on an io_context of its own, run on the calling
// thread for the length of the exchange, bounded by one timer (the overall limit) and ended early
// by the caller's context; the name lookup borrows Asio's resolver thread while it lasts.
//
// Errors are worded the way the gateway's operators know them: `Post "http://h:3000/x": dial tcp
// h:3000: connect: connection refused`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace orvella {

class TLSConfig;

// Keeps one connection open between the requests that name it, so a series of requests to one
// server does not dial it anew each time. Only requests without a TLS configuration of their own
// share it. Threading: one request at a time; requests that run in several tasks at once need a
// pool each.
class HttpConnectionPool {
 public:
  HttpConnectionPool();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Status and header fields of a response, before its body.
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  // The first field of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, when the response has one.
  std::optional<uint64_t> contentLength;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // overall limit; 0 = none beyond the context
  // Client TLS configuration (client certificate, trust, server check); null = system roots with
  // host-name check and no client certificate.
  std::shared_ptr<const TLSConfig> tls;
  // http_proxy for http, https_proxy (through an HTTP CONNECT tunnel) for https, all_proxy for
  // both, no_proxy for exceptions; never for loopback hosts.
  bool proxyFromEnvironment = true;
  bool followRedirects = true;  // at most 10, http and https only
  // Recorded for the callers that the backend requires to speak HTTP/1.1; this client speaks
  // nothing else.
  bool http11Only = false;
  std::size_t maxBodyBytes = SIZE_MAX;           // the rest of the body is not read
  std::size_t receiveBufferBytes = 0;            // per read from the connection; 0 = 64 KiB
  HttpConnectionPool* connectionPool = nullptr;  // when set, the connection is taken from and left in it
  // When set, the body is streamed here instead of being kept; an error ends the transfer.
  std::function<Status(std::string_view chunk)> onBody;
  // Called once with the final response's status and header fields, before any body; an error
  // ends the transfer before the body is read.
  std::function<Status(const HttpResponseHead& head)> onHead;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when onBody took it
  std::size_t bodyBytes = 0;
  HttpHeaders headers;
};

// Sends the request and reads the answer. Any HTTP status is a response, not an error.
Result<HttpResponse> httpDo(const HttpRequest& req, const Context& ctx);

// The proxy URL the environment names for a request to url ("" for none): http_proxy (lower case
// only, as a server-side HTTP_PROXY can be set by a request header), https_proxy/HTTPS_PROXY,
// all_proxy/ALL_PROXY; no_proxy/NO_PROXY lists hosts, domains (".example.com" or "example.com"
// for the domain and its subdomains), IP addresses and "*"; loopback hosts never use a proxy.
std::string proxyForURL(std::string_view url);

}  // namespace orvella
