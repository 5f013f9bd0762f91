#pragma once
// HTTP client over libcurl's easy interface, one handle per request. Errors are worded the way
// the gateway's operators know them: `Post "http://h:3000/x": dial tcp h:3000: connect: connection
// refused`.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace orvella {

class TLSConfig;

// Keeps connections open between the requests that name it, so a series of requests to one server
// does not dial it anew each time. Threading: one request at a time; requests that run in several
// tasks at once need a pool each.
class HttpConnectionPool {
 public:
  HttpConnectionPool();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;
  void* shareHandle() const { return share_; }

 private:
  void* share_ = nullptr;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // overall limit; 0 = none beyond the context
  // Client TLS configuration (client certificate, trust, server check); null = system roots with
  // host-name check and no client certificate.
  std::shared_ptr<const TLSConfig> tls;
  bool proxyFromEnvironment = true;  // http_proxy/https_proxy/no_proxy; never for loopback hosts
  bool followRedirects = true;
  bool http11Only = false;
  std::size_t maxBodyBytes = SIZE_MAX;           // the rest of the body is not read
  std::size_t receiveBufferBytes = 0;            // per read from the connection; 0 = the library's default (16 KiB)
  HttpConnectionPool* connectionPool = nullptr;  // when set, the connection is taken from and left in it
  // When set, the body is streamed here instead of being kept; an error ends the transfer.
  std::function<Status(std::string_view chunk)> onBody;
  // With onBody: called once with the status of the response whose body follows, before its first
  // chunk (not at all for an empty body), so a sink can decide where the body goes; an error ends
  // the transfer.
  std::function<Status(int status)> onStatus;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when onBody took it
  std::size_t bodyBytes = 0;
};

// Sends the request and reads the answer. Any HTTP status is a response, not an error.
Result<HttpResponse> httpDo(const HttpRequest& req, const Context& ctx);

}  // namespace orvella
