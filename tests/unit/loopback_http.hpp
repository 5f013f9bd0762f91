#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks (on LoopbackServer): GET only,
// keep-alive, one thread per connection. A handler maps the request path to a reply; replies can declare more bytes than
// they send (a transfer cut short) or repeat their body (large downloads from a small buffer).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_server.hpp"
#include "test_util.hpp"

namespace orvella::testing {

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t repeat = 1;           // the body is sent this many times
  size_t cutAfter = SIZE_MAX;  // close the connection after this many body bytes
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& path)>;
  // Also sees the request head (request line and header fields, without the blank line).
  using HeadHandler = std::function<HttpReply(const std::string& path, const std::string& head)>;

  explicit LoopbackHttpServer(Handler handler)
      : LoopbackHttpServer(HeadHandler([h = std::move(handler)](const std::string& path, const std::string&) {
          return h(path);
        })) {}

  explicit LoopbackHttpServer(HeadHandler handler)
      : handler_(std::move(handler)), server_([this](int fd) { serve(fd); }, LoopbackServer::Options().threadPerConnection().withBacklog(64)) {}

  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int requests() const { return requests_.load(); }
  int connections() const { return server_.connections(); }

 private:
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 206:
        return "Partial Content";
      case 302:
        return "Found";
      case 416:
        return "Range Not Satisfiable";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  void serve(int fd) {
    std::string buf;
    char tmp[8192];
    while (!server_.stopping()) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      ++requests_;
      const HttpReply reply = handler_(path, head);
      const size_t total = reply.body.size() * reply.repeat;
      std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                           "\r\nContent-Length: " + std::to_string(total) + "\r\n";
      for (const auto& [k, v] : reply.headers) header += k + ": " + v + "\r\n";
      header += "\r\n";
      if (!sendAll(fd, header.data(), header.size())) break;
      size_t sent = 0;
      bool cut = false;
      for (size_t i = 0; i < reply.repeat && !cut; ++i) {
        size_t n = reply.body.size();
        if (sent + n > reply.cutAfter) {
          n = reply.cutAfter - sent;
          cut = true;
        }
        if (!sendAll(fd, reply.body.data(), n)) break;
        sent += n;
      }
      if (cut) break;
    }
  }

  HeadHandler handler_;
  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: its threads end before the members they use
};

}  // namespace orvella::testing
