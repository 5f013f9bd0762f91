#pragma once
// What the unit tests (and the benchmarks that borrow their fixtures) share: temporary roots,
// whole-file reads and writes, the agent's log in a file, loopback sockets, waiting for a
// condition, and helper servers run as child processes.
//
// Files are read and written with the standard library, never with the agent's own file code, so
// the tests of that code do not check it with itself. Header-only and free of GoogleTest so the
// benchmarks can use it too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace orvella::testing {

// Runs an event loop on a thread of its own for as long as it lives, as the agent's entry point
// runs its loop; stops it and joins the thread at the end.
class LoopThread {
 public:
  explicit LoopThread(boost::asio::io_context& loop) : loop_(loop), thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  boost::asio::io_context& loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(loop_);
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Files

// The whole content of path; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the content of path, creating missing parent directories first.
inline void put(const std::string& path, std::string_view content) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The permission bits of path (with set-id and sticky bits); nullopt when stat(2) fails, so a
// missing file never matches an expected mode.
inline std::optional<mode_t> modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// The names in dir, sorted, so a test sees leftover temporary files; empty when dir is missing.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory below the system's temporary directory, removed with everything in it when
// the object ends.
class TempRoot {
 public:
  explicit TempRoot(std::string_view name = "orvella-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror(("mkdtemp " + tmpl).c_str());
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    // A test may have closed the root itself to the owner.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// The agent's log

// The process log goes to a file for the life of the object, and to standard error again after.
class LogCapture {
 public:
  // The log lands in a file of its own temporary directory.
  LogCapture() : LogCapture(std::make_unique<TempRoot>("orvella-log")) {}
  // The log lands in file, created or emptied.
  explicit LogCapture(std::string file) : file_(std::move(file)) {
    // Appending, so lines written after clear() start the file again instead of leaving a hole.
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    setLogDescriptor(fd_);
  }
  ~LogCapture() {
    setLogDescriptor(2);
    if (fd_ >= 0) ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string text() const { return slurp(file_); }
  // Forgets what was logged so far.
  bool clear() { return ::ftruncate(fd_, 0) == 0; }

 private:
  explicit LogCapture(std::unique_ptr<TempRoot> dir) : LogCapture(*dir / "agent.log") { dir_ = std::move(dir); }

  std::unique_ptr<TempRoot> dir_;
  std::string file_;
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Loopback sockets

inline sockaddr_in loopbackAddress(int port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A TCP socket bound to 127.0.0.1:port (0: a free port, stored into port), not yet listening;
// -1 on failure.
inline int bindLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopbackAddress(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A listening TCP socket on a free port of 127.0.0.1, the port stored into port; -1 on failure.
inline int listenOnLoopback(int& port, int backlog = 16) {
  port = 0;
  const int fd = bindLoopback(port);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:port; -1 when nobody accepts it.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool canConnect(int port) {
  const int fd = connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// ---------------------------------------------------------------------------------------------
// Waiting

// Polls pred until it holds or limit has passed; the last answer of pred.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

// ---------------------------------------------------------------------------------------------
// Running out of threads

// A test that starves a process of threads runs in a forked child whose user the thread limit
// binds (root ignores it). It needs root to switch users, and the thread sanitizer ends a forked
// child that starts a thread; elsewhere the test is skipped.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNLESS_THREADS_CAN_RUN_OUT() \
  GTEST_SKIP() << "the thread sanitizer ends a forked child that tries to start a thread"
#else
#define SKIP_UNLESS_THREADS_CAN_RUN_OUT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user the thread limit binds"
#endif

// In the child: becomes "nobody", whose processes and threads together may number at most
// threads. False when that failed.
inline bool becomeNobodyWithThreadLimit(rlim_t threads) {
  const rlimit limit{threads, threads};
  return ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Runs body in a forked child and returns its result as the child's exit status (-1 when the
// child did not exit normally). The child ends with _exit: nothing of the parent's runs twice.
inline int exitStatusInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// True once the process is gone or only a zombie left for its parent to collect.
inline bool goneOrZombie(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---------------------------------------------------------------------------------------------
// Helper servers

// A helper program (a stand-in server, a software TPM, a message bus) run as a child for the life
// of the object: started, waited for until it serves, and ended with SIGTERM on destruction
// (SIGKILL when it has not exited 10 s later).
class HelperServer {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Lines the program prints on standard output once it serves, its port first; 0: none.
    int announcedLines = 0;
    // Polled until it holds, after the announcement; empty: the announcement is enough.
    std::function<bool()> ready;
    std::chrono::milliseconds limit = std::chrono::seconds(60);
    // Output discarded; otherwise standard error is the test's own.
    bool quiet = false;
  };

  static Result<std::unique_ptr<HelperServer>> start(Options opts) {
    std::unique_ptr<HelperServer> server(new HelperServer);
    const std::string name = opts.argv.empty() ? std::string("helper") : opts.argv.front();
    ProcessOptions process;
    process.output = opts.quiet ? ProcessOptions::Output::Discard : ProcessOptions::Output::Inherit;
    process.argv = std::move(opts.argv);
    std::string announcement;
    if (opts.announcedLines > 0) {
      // The agent's process runner services output pipes only while waiting for the exit, so the
      // program's standard output goes to a file that is read while it runs.
      server->dir_ = std::make_unique<TempRoot>("orvella-helper");
      announcement = *server->dir_ / "stdout";
      process.argv.insert(process.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", announcement});
    }
    auto child = startProcess(process);
    if (!child) return tl::unexpected(child.error());
    server->child_ = std::move(*child);
    const int pid = server->child_->pid();

    // The announced lines, once all of them are there.
    auto readAnnouncement = [&] {
      const std::string text = slurp(announcement);
      if (std::count(text.begin(), text.end(), '\n') < opts.announcedLines) return false;
      std::size_t at = 0;
      for (int i = 0; i < opts.announcedLines; ++i) {
        const auto nl = text.find('\n', at);
        server->announced_.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      return true;
    };
    bool heard = opts.announcedLines <= 0;
    bool served = false;
    eventually(
        [&] {
          if (!heard) heard = readAnnouncement();
          served = heard && (!opts.ready || opts.ready());
          return served || goneOrZombie(pid);
        },
        opts.limit, std::chrono::milliseconds(20));
    if (served) return server;

    std::string why = fmt::format("{} was not ready within {} ms", name, opts.limit.count());
    if (goneOrZombie(pid)) {
      const ProcessResult r = server->child_->wait();
      why = name + " ended before it was ready: " + (r.error ? r.error->text() : std::string("exit status 0"));
    }
    return fail(why);  // the destructor ends what still runs
  }

  ~HelperServer() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait(Context::withTimeout(Context::background(), std::chrono::seconds(10)));
  }
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // The lines announced, in order.
  const std::vector<std::string>& announced() const { return announced_; }
  // The first announced line as a number.
  int port() const { return announced_.empty() ? 0 : std::atoi(announced_.front().c_str()); }

 private:
  HelperServer() = default;

  std::unique_ptr<TempRoot> dir_;  // holds the announcement
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::string> announced_;
};

// JSON text nested depth levels deep: "[[[]]]" and {"k":{"k":{}}} for 3.
inline std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
inline std::string nestedObjects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += "{\"k\":";
  out += "{}";
  out.append(depth - 1, '}');
  return out;
}

}  // namespace orvella::testing
