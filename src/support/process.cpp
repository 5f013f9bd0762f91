#include "support/process.hpp"

#include "support/task.hpp"
#include "support/valuetext.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stop_token>

extern char** environ;

namespace orvella {
namespace {

using namespace std::chrono_literals;

// After the child is gone and the run's context has ended, a grandchild may still hold the output
// pipes open; reading stops this long after that instead of waiting for it.
constexpr auto kPipeGrace = 1s;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::optional<Error> findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return pathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return errnoError(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int err = errno;
  if (err != ENOSYS && err != EPERM) return errnoError(err);
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return errnoError(EACCES);
}

// A descriptor of the agent must never end up as 0, 1 or 2 of a child by accident (when the agent
// itself runs with one of those closed), so pipe ends are kept at 3 and above.
Result<Fd> aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return tl::unexpected(Error("pipe", errnoError(err)));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(Error("pipe", errnoError(errno)));
  auto r = aboveStdio(fds[0]);
  auto w = aboveStdio(fds[1]);
  if (!r) return tl::unexpected(r.error());
  if (!w) return tl::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Raw system calls: the C library's declarations of these lack C linkage in some releases.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) to a pipe whose reader may be gone, without the agent taking SIGPIPE: the signal is blocked
// for this thread during the write, and the one the write raised (thread-directed) is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, data, n);
  const int err = errno;
  if (r < 0 && err == EPIPE && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

int pollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::string signalName(int sig) {
  static constexpr const char* kNames[] = {"",
                                           "hangup",
                                           "interrupt",
                                           "quit",
                                           "illegal instruction",
                                           "trace/breakpoint trap",
                                           "aborted",
                                           "bus error",
                                           "floating point exception",
                                           "killed",
                                           "user defined signal 1",
                                           "segmentation fault",
                                           "user defined signal 2",
                                           "broken pipe",
                                           "alarm clock",
                                           "terminated",
                                           "stack fault",
                                           "child exited",
                                           "continued",
                                           "stopped (signal)",
                                           "stopped",
                                           "stopped (tty input)",
                                           "stopped (tty output)",
                                           "urgent I/O condition",
                                           "CPU time limit exceeded",
                                           "file size limit exceeded",
                                           "virtual timer expired",
                                           "profiling timer expired",
                                           "window changed",
                                           "I/O possible",
                                           "power failure",
                                           "bad system call"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string describeWaitStatus(int waitStatus) {
  std::string text;
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return "";
    text = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    text = "signal: " + signalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
  } else {
    text = "exit status unknown";
  }
  return text;
}

Result<std::string> lookPath(std::string_view file) {
  auto wrap = [&](Error e) { return tl::unexpected(Error("exec: " + goQuote(file), std::move(e))); };
  const std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto e = findExecutable(name)) return wrap(std::move(*e));
    return name;
  }
  // Read once: other threads may change the environment, and the text must stay stable while split.
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  if (!path.empty() && !name.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      std::string candidate = dir == "/" ? "/" + name : dir + "/" + name;
      if (!findExecutable(candidate)) {
        // A program that resolved through a relative PATH element depends on whatever directory the
        // agent happens to run in; running it would let that directory's contents choose the program.
        if (candidate.front() != '/') return wrap(Error("cannot run executable found relative to current directory"));
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return wrap(Error("executable file not found in $PATH"));
}

Status signalProcess(int pid, int sig) {
  if (pid <= 0) return tl::unexpected(errnoError(EINVAL));  // 0 and -1 would reach whole groups
  if (::kill(pid, sig) != 0) return tl::unexpected(errnoError(errno));
  return ok();
}

Status signalProcessGroup(int pgid, int sig) {
  if (pgid <= 1) return tl::unexpected(errnoError(EINVAL));  // -1 would reach every process
  if (::kill(-pgid, sig) != 0) return tl::unexpected(errnoError(errno));
  return ok();
}

// Threading: everything but the fields under `mu` belongs to the thread that runs wait().
struct ChildProcess::Impl {
  int pid = 0;
  bool groupLeader = false;
  std::size_t maxOutputBytes = SIZE_MAX;
  bool keepTail = false;
  Fd stdinW, outR, errR;
  Fd callerStdin, callerStdout;  // until taken by the caller
  std::string stdinData;
  std::size_t stdinOffset = 0;
  std::optional<ProcessResult> outcome;
  // Set by asyncWait on the caller's thread: the loop's wait collects the child, the handle does not.
  bool waitedOnLoop = false;

  std::mutex mu;
  Fd pidfd;             // guarded by mu; closed once the child is collected
  bool reaped = false;  // guarded by mu; from then on the PID may belong to another process

  Status signalLocked(int sig) {
    if (reaped) return fail("os: process already finished");
    int rc = pidfd.valid() ? pidfdSendSignal(pidfd.get(), sig) : ::kill(pid, sig);
    if (rc != 0) return tl::unexpected(errnoError(errno));
    return ok();
  }

  void killForContext() {
    std::lock_guard lk(mu);
    if (reaped) return;
    if (groupLeader) ::kill(-pid, SIGKILL);
    (void)signalLocked(SIGKILL);  // also when the child left its group
  }

  // Collects the child if it has ended; true once collected. The PID is released under mu so that a
  // concurrent signal() never reaches a process that reused it.
  bool tryReap(int& status, std::optional<Error>& waitError) {
    std::lock_guard lk(mu);
    if (reaped) return true;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) waitError = Error("wait", errnoError(errno));
    reaped = true;
    pidfd.reset();
    return true;
  }

  void writeStdin() {
    while (stdinW.valid() && stdinOffset < stdinData.size()) {
      std::size_t chunk = std::min<std::size_t>(stdinData.size() - stdinOffset, 1 << 16);
      ssize_t n = writeWithoutSigpipe(stdinW.get(), stdinData.data() + stdinOffset, chunk);
      if (n > 0) {
        stdinOffset += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        // The child closed its stdin (or ended): what it did not read is of no use to it.
        stdinW.reset();
      }
    }
    if (stdinOffset >= stdinData.size()) stdinW.reset();
  }

  // Adds got bytes read from an output stream to what is kept of it: the first limit bytes, or the
  // last ones with tail; the rest is counted in dropped.
  static void keepBytes(std::string& keep, std::size_t& dropped, std::size_t limit, bool tail, const char* buf,
                        std::size_t got) {
    if (tail) {
      const std::size_t take = std::min(got, limit);
      keep.append(buf + (got - take), take);
      const std::size_t over = keep.size() > limit ? keep.size() - limit : 0;
      keep.erase(0, over);
      dropped += got - take + over;
      return;
    }
    std::size_t room = keep.size() < limit ? limit - keep.size() : 0;
    std::size_t take = std::min(room, got);
    keep.append(buf, take);
    dropped += got - take;
  }

  static void readAvailable(Fd& fd, std::string& keep, std::size_t& dropped, std::size_t limit, bool tail) {
    char buf[16384];
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        keepBytes(keep, dropped, limit, tail, buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        fd.reset();
      }
    }
  }

  ProcessResult run(const Context* ctx) {
    ProcessResult res;
    res.started = true;
    res.pid = pid;

    // Cancellation arrives on another thread; an eventfd turns it into something poll() sees.
    Fd wake;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (ctx) {
      wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake.valid()) {
        int wfd = wake.get();
        onStop.emplace(ctx->token(), std::function<void()>([wfd] {
                         std::uint64_t one = 1;
                         [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
                       }));
      }
    }
    const bool usePidfd = [&] {
      std::lock_guard lk(mu);
      return pidfd.valid();
    }();

    int status = 0;
    std::optional<Error> waitError;
    bool exited = false;
    bool killed = false;
    std::optional<Clock::time_point> drainUntil;

    while (true) {
      if (!exited && !usePidfd) exited = tryReap(status, waitError);
      const bool ctxDone = ctx && ctx->done();
      if (ctxDone && !exited && !killed) {
        killForContext();
        killed = true;
      }
      if (exited) stdinW.reset();
      if (exited && !outR.valid() && !errR.valid()) break;
      if (exited && ctxDone && !drainUntil) drainUntil = Clock::now() + kPipeGrace;
      if (drainUntil && Clock::now() >= *drainUntil) {
        if (outR.valid()) readAvailable(outR, res.out, res.outDropped, maxOutputBytes, keepTail);
        if (errR.valid()) readAvailable(errR, res.err, res.errDropped, maxOutputBytes, keepTail);
        break;
      }

      std::optional<Clock::time_point> until = drainUntil;
      if (ctx && !ctxDone) until = earliest(until, ctx->deadline());
      if (!exited && !usePidfd) until = earliest(until, Clock::now() + 10ms);

      pollfd fds[5];
      int n = 0;
      int iIn = -1, iOut = -1, iErr = -1, iPid = -1;
      if (stdinW.valid()) fds[iIn = n++] = {stdinW.get(), POLLOUT, 0};
      if (outR.valid()) fds[iOut = n++] = {outR.get(), POLLIN, 0};
      if (errR.valid()) fds[iErr = n++] = {errR.get(), POLLIN, 0};
      if (!exited && usePidfd) {
        std::lock_guard lk(mu);
        if (pidfd.valid()) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};
      }
      // The wake-up descriptor only ends poll(); the loop then re-checks the context.
      if (wake.valid() && !ctxDone) fds[n++] = {wake.get(), POLLIN, 0};
      // Without a wake-up descriptor (eventfd failed), cancellation is noticed by polling.
      if (ctx && !wake.valid() && !ctxDone) until = earliest(until, Clock::now() + 50ms);

      int rc = ::poll(fds, static_cast<nfds_t>(n), pollTimeoutMs(until));
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Nothing sensible is left to wait on; collect the child and stop.
        if (!exited) killForContext();
        break;
      }
      if (iIn >= 0 && fds[iIn].revents) writeStdin();
      if (iOut >= 0 && fds[iOut].revents) readAvailable(outR, res.out, res.outDropped, maxOutputBytes, keepTail);
      if (iErr >= 0 && fds[iErr].revents) readAvailable(errR, res.err, res.errDropped, maxOutputBytes, keepTail);
      if (iPid >= 0 && fds[iPid].revents) exited = tryReap(status, waitError);
    }
    if (!exited) {
      // Only reached after a poll failure; the child was killed above, so this wait is short.
      std::lock_guard lk(mu);
      if (!reaped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        pidfd.reset();
      }
    }
    stdinW.reset();
    outR.reset();
    errR.reset();
    describeOutcome(res, status, std::move(waitError), killed);
    return res;
  }

  // Fills in how the collected child ended (status from waitpid, or the error of the wait itself).
  static void describeOutcome(ProcessResult& res, int status, std::optional<Error> waitError, bool killed) {
    if (waitError) {
      res.error = std::move(waitError);
    } else if (WIFEXITED(status)) {
      res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.termSignal = WTERMSIG(status);
      res.killedByContext = killed;
    }
    if (!res.error) {
      std::string text = describeWaitStatus(status);
      if (!text.empty()) res.error = Error(std::move(text));
    }
    if (res.error && res.killedByContext) res.error = res.error->withCode(ProcessErrc::TimedOut);
  }
};

namespace {

using boost::asio::posix::stream_descriptor;

// The wait of ChildProcess::asyncWait and runProcessOnLoop: the child's pidfd (a copy: the handle
// keeps its own for signals) and its output pipes as descriptors of the loop. Everything here
// belongs to the loop's thread, except what the end of the run's context touches (the kill, under
// the child's mu, and the atomics below).
class LoopWait : public std::enable_shared_from_this<LoopWait> {
 public:
  using Done = std::function<void(const ProcessResult&)>;

  LoopWait(boost::asio::io_context& loop, std::shared_ptr<ChildProcess::Impl> impl, std::optional<Context> ctx, Done done)
      : loop_(loop),
        impl_(std::move(impl)),
        ctx_(std::move(ctx)),
        done_(std::move(done)),
        exit_(loop),
        out_(loop),
        err_(loop),
        retry_(loop),
        limit_(loop) {
    res_.started = true;
    res_.pid = impl_->pid;
  }

  // Any thread, once, before start(): from here on the end of the context kills at once, on
  // whichever thread ends it (shutdown's included, which may end the process right after); the
  // loop then stops waiting for the output.
  void watchContext() {
    if (!ctx_) return;
    std::weak_ptr<LoopWait> weak = weak_from_this();
    onStop_.emplace(ctx_->token(), std::function<void()>([weak] {
                      if (auto self = weak.lock()) {
                        self->kill();
                        boost::asio::post(self->loop_, [self] { self->contextEnded(); });
                      }
                    }));
  }

  // On the loop's thread.
  void start() {
    if (!adoptDescriptors()) return waitInTask();
    awaitExit();
    if (out_.is_open()) read(out_, res_.out, res_.outDropped);
    if (err_.is_open()) read(err_, res_.err, res_.errDropped);
    if (!ctx_) return;
    if (const auto deadline = ctx_->deadline()) {
      limit_.expires_at(*deadline);
      limit_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        self->kill();
        self->contextEnded();
      });
    }
  }

 private:
  // False when the wait cannot run on the loop; the child's descriptors are then as they were.
  bool adoptDescriptors() {
    ChildProcess::Impl& c = *impl_;
    if (c.stdinW.valid()) return false;  // stdin bytes are written only by the blocking wait
    int exitCopy = -1;
    {
      std::lock_guard lk(c.mu);
      if (!c.pidfd.valid() || c.reaped) return false;
      exitCopy = ::fcntl(c.pidfd.get(), F_DUPFD_CLOEXEC, 3);
    }
    if (exitCopy < 0) return false;
    boost::system::error_code ec;
    exit_.assign(exitCopy, ec);
    if (ec) {
      ::close(exitCopy);
      return false;
    }
    if (!adopt(out_, c.outR) || !adopt(err_, c.errR)) {
      // Back to the child's own descriptors, for the blocking wait.
      if (out_.is_open()) c.outR = Fd(out_.release());
      if (err_.is_open()) c.errR = Fd(err_.release());
      exit_.close();
      return false;
    }
    return true;
  }

  static bool adopt(stream_descriptor& d, Fd& fd) {
    if (!fd.valid()) return true;
    boost::system::error_code ec;
    d.assign(fd.get(), ec);
    if (ec) return false;
    (void)fd.release();
    return true;
  }

  // No loop wait: a task waits and posts the outcome back. Without a task either, the loop tries
  // again a second later; the child stays a zombie meanwhile, its output pipes unread.
  void waitInTask() {
    auto self = shared_from_this();
    // The waiter (its timer belongs to the loop) moves back to the loop with the post, so that the
    // task never holds the last reference.
    auto started = startTask("reaper", [self]() mutable {
      ProcessResult r = self->impl_->run(self->ctx_ ? &*self->ctx_ : nullptr);
      auto& loop = self->loop_;
      boost::asio::post(loop, [self = std::move(self), r = std::move(r)] { self->done_(r); });
    });
    if (started) return;
    retry_.expires_after(1s);
    retry_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->start();
    });
  }

  void awaitExit() {
    exit_.async_wait(stream_descriptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (self->impl_->tryReap(self->status_, self->waitError_)) {
        self->exited_ = true;
        self->exit_.close();
        if (self->ctx_ && self->ctx_->done()) self->drainBriefly();
        return self->settle();
      }
      if (!ec) return self->awaitExit();
      // The descriptor failed without the child having ended: look again later, never in a spin.
      self->retry_.expires_after(1s);
      self->retry_.async_wait([self](boost::system::error_code again) {
        if (!again) self->awaitExit();
      });
    });
  }

  // Reads what the pipe holds whenever it turns readable, into a buffer on the loop's stack:
  // thousands of children under way keep no buffer of their own (and a thread-local one would sit
  // in every thread's static TLS).
  void read(stream_descriptor& d, std::string& keep, std::size_t& dropped) {
    d.async_wait(stream_descriptor::wait_read,
                 [self = shared_from_this(), &d, &keep, &dropped](boost::system::error_code ec) {
                   if (ec == boost::asio::error::operation_aborted) return;
                   const ChildProcess::Impl& c = *self->impl_;
                   char buf[16384];
                   for (;;) {
                     const ssize_t n = ::read(d.native_handle(), buf, sizeof buf);
                     if (n > 0) {
                       ChildProcess::Impl::keepBytes(keep, dropped, c.maxOutputBytes, c.keepTail, buf,
                                                     static_cast<std::size_t>(n));
                       continue;
                     }
                     if (n < 0 && errno == EINTR) continue;
                     if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ec) return self->read(d, keep, dropped);
                     break;
                   }
                   // The end of the output, or a pipe that failed: nothing more comes from it.
                   d.close();
                   self->settle();
                 });
  }

  // The context's end: the child and its process group are killed. A group whose leader has been
  // collected is still killed while its output is open (a member started in the background holds
  // it), so that the time limit and the end of the run's context end everything the command line
  // started.
  void kill() {
    if (settledFlag_.load()) return;
    ChildProcess::Impl& c = *impl_;
    std::lock_guard lk(c.mu);
    if (!c.reaped) {
      killed_.store(true);
      if (c.groupLeader) ::kill(-c.pid, SIGKILL);
      (void)c.signalLocked(SIGKILL);
    } else if (c.groupLeader) {
      ::kill(-c.pid, SIGKILL);
    }
  }

  void contextEnded() {
    if (exited_) drainBriefly();
  }

  // After the exit and the context's end, the output is read for a short grace only.
  void drainBriefly() {
    if (draining_ || settled_) return;
    draining_ = true;
    retry_.expires_after(kPipeGrace);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      if (self->out_.is_open()) self->out_.close(ignored);
      if (self->err_.is_open()) self->err_.close(ignored);
      self->settle();
    });
  }

  // The outcome, once the child is collected and its output has ended.
  void settle() {
    if (!exited_ || out_.is_open() || err_.is_open() || settled_) return;
    settled_ = true;
    settledFlag_.store(true);
    onStop_.reset();
    limit_.cancel();
    retry_.cancel();
    ChildProcess::Impl::describeOutcome(res_, status_, std::move(waitError_), killed_.load());
    done_(res_);
  }

  boost::asio::io_context& loop_;
  const std::shared_ptr<ChildProcess::Impl> impl_;
  const std::optional<Context> ctx_;
  const Done done_;
  stream_descriptor exit_, out_, err_;
  boost::asio::steady_timer retry_, limit_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  ProcessResult res_;
  int status_ = 0;
  std::optional<Error> waitError_;
  bool exited_ = false;
  bool draining_ = false;
  bool settled_ = false;
  std::atomic<bool> settledFlag_{false};  // settled_, for the context's end on other threads
  std::atomic<bool> killed_{false};       // killed before it was collected
};

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int ChildProcess::takeStdin() {
  return impl_->callerStdin.release();
}

int ChildProcess::takeStdout() {
  return impl_->callerStdout.release();
}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->outcome || impl_->waitedOnLoop) return;
  std::shared_ptr<Impl> impl(std::move(impl_));
  // No thread to spare: collect it here rather than leave a zombie.
  if (!startTask("reaper", [impl] { impl->run(nullptr); })) impl->run(nullptr);
}

int ChildProcess::pid() const { return impl_->pid; }

ProcessResult ChildProcess::wait() {
  if (!impl_->outcome) impl_->outcome = impl_->run(nullptr);
  return *impl_->outcome;
}

ProcessResult ChildProcess::wait(const Context& ctx) {
  if (!impl_->outcome) impl_->outcome = impl_->run(&ctx);
  return *impl_->outcome;
}

void ChildProcess::asyncWait(boost::asio::io_context& loop, std::function<void(const ProcessResult&)> done) {
  impl_->waitedOnLoop = true;
  auto wait = std::make_shared<LoopWait>(loop, impl_, std::nullopt, std::move(done));
  boost::asio::post(loop, [wait] { wait->start(); });
}

Status ChildProcess::signal(int sig) {
  std::lock_guard lk(impl_->mu);
  return impl_->signalLocked(sig);
}

Status ChildProcess::signalGroup(int sig) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->groupLeader) return fail("process does not lead a process group");
  if (impl_->reaped) return fail("os: process already finished");
  if (::kill(-impl_->pid, sig) != 0) return tl::unexpected(errnoError(errno));
  return ok();
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_ && posix_spawnattr_init(&attr_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      ok_ = false;
    }
  }
  ~SpawnSetup() {
    if (ok_) {
      posix_spawnattr_destroy(&attr_);
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessOptions& opts) {
  using Output = ProcessOptions::Output;
  if (opts.argv.empty()) return fail("exec: no command");
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found) return tl::unexpected(found.error());
    path = std::move(*found);
  }
  if (!opts.workDir.empty()) {
    struct stat st {};
    if (::stat(opts.workDir.c_str(), &st) != 0) return tl::unexpected(pathError("chdir", opts.workDir, errno));
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(pathError("chdir", opts.workDir, ENOTDIR));
  }

  SpawnSetup setup;
  if (!setup.ok()) return tl::unexpected(pathError("fork/exec", path, ENOMEM));
  auto* fa = setup.actions();
  auto* attr = setup.attr();
  int rc = 0;
  auto add = [&rc](int r) {
    if (rc == 0) rc = r;
  };

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->groupLeader = opts.newProcessGroup;
  impl->maxOutputBytes = opts.maxOutputBytes;
  impl->keepTail = opts.keepTail;

  // Child ends stay open in the agent only until the spawn returns.
  Fd childIn, childOut, childErr;
  if (opts.stdinPipe && !opts.stdinData) {
    auto p = makePipe();
    if (!p) return tl::unexpected(p.error());
    childIn = std::move(p->read);
    impl->callerStdin = std::move(p->write);
    add(posix_spawn_file_actions_adddup2(fa, childIn.get(), 0));
  } else if (opts.stdinData) {
    auto p = makePipe();
    if (!p) return tl::unexpected(p.error());
    childIn = std::move(p->read);
    impl->stdinW = std::move(p->write);
    impl->stdinData = *opts.stdinData;
    add(posix_spawn_file_actions_adddup2(fa, childIn.get(), 0));
  } else {
    add(posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
  }
  switch (opts.output) {
    case Output::Discard:
      add(posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
      add(posix_spawn_file_actions_adddup2(fa, 1, 2));
      break;
    case Output::Separate: {
      auto po = makePipe();
      if (!po) return tl::unexpected(po.error());
      auto pe = makePipe();
      if (!pe) return tl::unexpected(pe.error());
      impl->outR = std::move(po->read);
      childOut = std::move(po->write);
      impl->errR = std::move(pe->read);
      childErr = std::move(pe->write);
      add(posix_spawn_file_actions_adddup2(fa, childOut.get(), 1));
      add(posix_spawn_file_actions_adddup2(fa, childErr.get(), 2));
      break;
    }
    case Output::Combined: {
      auto po = makePipe();
      if (!po) return tl::unexpected(po.error());
      impl->outR = std::move(po->read);
      childOut = std::move(po->write);
      add(posix_spawn_file_actions_adddup2(fa, childOut.get(), 1));
      add(posix_spawn_file_actions_adddup2(fa, childOut.get(), 2));
      break;
    }
    case Output::StderrOnly: {
      auto pe = makePipe();
      if (!pe) return tl::unexpected(pe.error());
      impl->errR = std::move(pe->read);
      childErr = std::move(pe->write);
      add(posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
      add(posix_spawn_file_actions_adddup2(fa, childErr.get(), 2));
      break;
    }
    case Output::Pipe: {
      auto po = makePipe();
      if (!po) return tl::unexpected(po.error());
      impl->callerStdout = std::move(po->read);
      childOut = std::move(po->write);
      add(posix_spawn_file_actions_adddup2(fa, childOut.get(), 1));
      add(posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0));
      break;
    }
    case Output::Inherit:
      break;
  }
  // Descriptors opened elsewhere in the agent without close-on-exec must not reach the child either.
  add(posix_spawn_file_actions_addclosefrom_np(fa, 3));
  if (!opts.workDir.empty()) add(posix_spawn_file_actions_addchdir_np(fa, opts.workDir.c_str()));

  // The agent blocks or catches signals for its own shutdown handling; a child must start with the
  // defaults, or a player would ignore the SIGTERM meant to stop it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  add(posix_spawnattr_setsigmask(attr, &none));
  add(posix_spawnattr_setsigdefault(attr, &all));
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    add(posix_spawnattr_setpgroup(attr, 0));
  }
  add(posix_spawnattr_setflags(attr, flags));
  if (rc != 0) return tl::unexpected(pathError("fork/exec", path, rc));

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envv;
  char** envp = environ;
  if (opts.env) {
    envv.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envv.push_back(const_cast<char*>(e.c_str()));
    envv.push_back(nullptr);
    envp = envv.data();
  }

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), fa, attr, argv.data(), envp);
  childIn.reset();
  childOut.reset();
  childErr.reset();
  if (rc != 0) return tl::unexpected(pathError("fork/exec", path, rc));

  impl->pid = pid;
  if (opts.niceIncrement > 0) {
    // Set right after the spawn: the child may have started others meanwhile, but only into its
    // own group, which the group-wide setting reaches too.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (!(own == -1 && errno != 0)) {
      const int lowered = std::min(own + opts.niceIncrement, 19);
      (void)::setpriority(opts.newProcessGroup ? PRIO_PGRP : PRIO_PROCESS, static_cast<id_t>(pid), lowered);
    }
  }
  // The child stays a zombie until collected, so the pidfd always names it. Without pidfd support the
  // wait falls back to polling waitpid().
  impl->pidfd = Fd(pidfdOpen(pid));
  for (Fd* fd : {&impl->stdinW, &impl->outR, &impl->errR, &impl->callerStdout}) {
    if (fd->valid()) setNonBlocking(fd->get());
  }
  impl->writeStdin();
  return std::make_unique<ChildProcess>(std::move(impl));
}

ProcessResult runProcess(const ProcessOptions& opts, const Context& ctx) {
  if (auto e = ctx.err()) {
    ProcessResult res;
    res.error = std::move(*e);
    return res;
  }
  auto child = startProcess(opts);
  if (!child) {
    ProcessResult res;
    res.error = child.error().withCode(ProcessErrc::NotStarted);
    return res;
  }
  return (*child)->wait(ctx);
}

void startProcessForLoop(boost::asio::io_context& loop, const ProcessOptions& opts, const Context& ctx,
                         std::function<void(const ProcessResult&)> done) {
  auto fail = [&](Error e) {
    ProcessResult res;
    res.error = std::move(e);
    boost::asio::post(loop, [done = std::move(done), res = std::move(res)] { done(res); });
  };
  if (auto e = ctx.err()) return fail(std::move(*e));
  auto child = startProcess(opts);
  if (!child) return fail(child.error().withCode(ProcessErrc::NotStarted));
  std::shared_ptr<ChildProcess::Impl> impl = (*child)->impl_;
  impl->waitedOnLoop = true;
  auto wait = std::make_shared<LoopWait>(loop, impl, ctx, std::move(done));
  wait->watchContext();
  boost::asio::post(loop, [wait] { wait->start(); });
}

void runProcessOnLoop(boost::asio::io_context& loop, const ProcessOptions& opts, const Context& ctx,
                      std::function<void(const ProcessResult&)> done) {
  runBlocking("spawn", [&loop, opts, ctx, done = std::move(done)]() mutable {
    startProcessForLoop(loop, opts, ctx, std::move(done));
  });
}

void reapInBackground(std::unique_ptr<ChildProcess> child, std::function<void(const ProcessResult&)> done) {
  if (!child) return;
  auto task = [c = std::shared_ptr<ChildProcess>(std::move(child)), done = std::move(done)] {
    ProcessResult r = c->wait();
    if (done) done(r);
  };
  // No thread to spare: collect it here rather than leave a zombie.
  if (!startTask("reaper", task)) task();
}

}  // namespace orvella
