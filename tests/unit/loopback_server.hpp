#pragma once
// The one listening server of the unit tests: a TCP socket on 127.0.0.1 (a free port, or the one
// asked for) or a Unix stream socket at a path, and a thread that accepts connections and hands
// each to the handler, one after another in that thread (Serial) or each in a thread of its own
// (Concurrent). The handler speaks whatever the test needs (HTTP, TLS, a JSON line); the server
// closes the connection once the handler returns. The destructor stops accepting, shuts every
// open connection down (a handler blocked in a read sees the end) and joins every thread. Free of
// GoogleTest, like test_util.hpp.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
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

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  struct Options {
    bool concurrent = false;  // a thread per connection instead of one after another
    int port = 0;             // TCP: 0 picks a free port
    std::string unixPath;     // non-empty: a Unix stream socket here instead of TCP (replaced if present)
    int backlog = 16;

    Options& threadPerConnection() {
      concurrent = true;
      return *this;
    }
    Options& onPort(int p) {
      port = p;
      return *this;
    }
    Options& atUnixPath(std::string path) {
      unixPath = std::move(path);
      return *this;
    }
    Options& withBacklog(int n) {
      backlog = n;
      return *this;
    }
  };

  explicit LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), Options{}) {}
  LoopbackServer(Handler handler, Options options) : handler_(std::move(handler)), options_(std::move(options)) {
    listenFd_ = options_.unixPath.empty() ? listenTcp() : listenUnix();
    if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  ~LoopbackServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (!options_.unixPath.empty() && listenFd_ >= 0) ::unlink(options_.unixPath.c_str());
  }

  // The socket listens (false: the port or path could not be taken).
  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  // Connections accepted so far, and those whose handler has returned.
  int connections() const { return connections_.load(); }
  int handled() const { return handled_.load(); }
  // Set once the destructor has begun; a handler that waits for anything should watch it.
  bool stopping() const { return stopping_.load(); }

 private:
  int listenTcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A fixed port must be free again for the next run at once, whatever connections of this one
    // still wait out their close.
    const int on = 1;
    if (options_.port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopbackAddress(options_.port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, options_.backlog) != 0) {
      ::close(fd);
      return -1;
    }
    port_ = ntohs(addr.sin_port);
    return fd;
  }

  int listenUnix() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.unixPath.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return -1;
    }
    std::memcpy(addr.sun_path, options_.unixPath.c_str(), options_.unixPath.size() + 1);
    ::unlink(options_.unixPath.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, options_.backlog) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      {
        // Under the lock the destructor takes to shut connections down: a connection accepted
        // while it runs is either shut down by it or never served.
        std::lock_guard lk(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        open_.push_back(fd);
        if (options_.concurrent) {
          workers_.emplace_back([this, fd] { serve(fd); });
          continue;
        }
      }
      serve(fd);
    }
  }

  void serve(int fd) {
    handler_(fd);
    {
      std::lock_guard lk(mu_);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
      ::close(fd);
    }
    ++handled_;
  }

  Handler handler_;
  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handled_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards open_ and workers_, and orders stopping_ with them
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace orvella::testing
