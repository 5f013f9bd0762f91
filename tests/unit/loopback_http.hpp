#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: GET only, keep-alive, one thread
// per connection. A handler maps the request path to a reply; replies can declare more bytes than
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

  explicit LoopbackHttpServer(HeadHandler handler) : handler_(std::move(handler)) {
    listenFd_ = listenOnLoopback(port_, 64);
    if (listenFd_ < 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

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
    while (!stopping_) {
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
    std::lock_guard lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  HeadHandler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards open_ and workers_
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace orvella::testing
