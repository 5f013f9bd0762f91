#pragma once
// The one runner for every outside program the agent starts. Programs get an argument vector (a shell
// only when the caller asks for "sh" "-c"), an explicit or inherited environment, optional stdin bytes,
// and their output captured per stream, together, discarded or shared with the agent. Outcomes read
// like the gateway expects them from exec-style runners: "exit status 3", "signal: killed",
// `exec: "x": executable file not found in $PATH`, "fork/exec /path/x: permission denied".
//
// Threading: every function may be called from any thread at the same time; a run keeps all its
// state in its own descriptors. Children inherit no descriptor of the agent other than 0, 1 and 2,
// start with an empty signal mask and default signal dispositions, whatever the agent's own are.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"

namespace boost::asio {
class io_context;
}

namespace orvella {

struct ProcessOptions {
  std::vector<std::string> argv{};                // argv[0] is searched in PATH unless it contains '/'
  std::optional<std::vector<std::string>> env{};  // "K=V" entries; nullopt = the agent's own environment
  std::optional<std::string> stdinData{};         // bytes written to stdin then closed; nullopt = /dev/null
  // Discard: /dev/null. Separate: out and err each captured. Combined: both streams into out, in the
  // order written. Inherit: the child writes to the agent's own stdout and stderr. StderrOnly: stdout
  // to /dev/null, stderr captured into err (long-running players whose stdout nobody reads).
  // Pipe: stdout is a pipe whose read end the caller takes with ChildProcess::takeStdout(), stderr
  // goes to /dev/null (a helper that talks with the agent in a protocol of its own).
  enum class Output { Discard, Separate, Combined, Inherit, StderrOnly, Pipe } output = Output::Separate;
  // stdin is a pipe whose write end the caller takes with ChildProcess::takeStdin() (stdinData unset).
  bool stdinPipe = false;
  bool newProcessGroup = false;           // child becomes leader of its own process group
  std::size_t maxOutputBytes = SIZE_MAX;  // per stream kept; the rest is read and counted, not kept
  // Keeps the last maxOutputBytes of each stream instead of the first: for a long-running program whose
  // latest words matter (why a player ended), not its first.
  bool keepTail = false;
  std::string workDir{};                  // empty = inherit
  // Nice steps below the caller's priority the child starts at (with its whole group when it leads
  // one), at most to the lowest; what it starts inherits that.
  int niceIncrement = 0;
};

struct ProcessResult {
  bool started = false;
  int pid = 0;
  int exitCode = -1;  // -1 when killed by a signal or not started
  int termSignal = 0;
  std::string out, err;  // Combined: everything in out
  std::size_t outDropped = 0, errDropped = 0;
  bool killedByContext = false;  // the deadline or cancellation killed it
  std::optional<Error> error;    // nullopt on exit status 0
};

// How a finished process is described: "exit status N", "signal: killed", "signal: segmentation fault
// (core dumped)"; empty for exit status 0. `waitStatus` is the raw status of waitpid(2).
std::string describeWaitStatus(int waitStatus);
// The name of a signal as exec-style runners print it ("killed", "terminated", "signal 34").
std::string signalName(int sig);

// Runs to completion. When ctx is cancelled or its deadline passes, the process is killed with
// SIGKILL (the whole group when newProcessGroup) and the result says "signal: killed". A ctx that has
// already ended starts nothing; the error is then the context's own ("context deadline exceeded").
ProcessResult runProcess(const ProcessOptions& opts, const Context& ctx);

// A started child. Output pipes and stdin bytes are serviced only while wait() runs, so a caller that
// captures output should wait promptly (or hand the child to reapInBackground); stdin bytes that fit
// the pipe are written at start.
//
// Threading: wait() belongs to one thread; signal(), signalGroup() and pid() may be called from any
// thread at any time, also while wait() or asyncWait() is under way. Signals go to this very process, never to a later one
// that reused its PID; once the child has been collected they fail with "os: process already
// finished". A ChildProcess destroyed without wait() is collected in the background, not killed
// (in the destructor itself when no thread can be created).
class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  // Waits for the exit and for the output pipes to close; returns the outcome. Only the first call
  // waits; later calls return the same outcome.
  ProcessResult wait();
  // Like wait(), but kills the child (its group when it leads one) when ctx ends first.
  ProcessResult wait(const Context& ctx);
  // Instead of wait(), for a child that may run for weeks: its exit and its output are waited for on
  // loop, with no thread of their own (the child's pidfd and its output pipes become descriptors of
  // the loop, and the child is collected with WNOHANG once its pidfd turns readable). done runs on
  // the loop's thread with the outcome that wait() would have returned, once the child is collected
  // and its output pipes have closed. Call once, from any thread; the handle may be dropped before
  // done runs. Without a pidfd, or with stdin bytes still to write, the wait runs in a task that posts
  // the outcome back to the loop.
  void asyncWait(boost::asio::io_context& loop, std::function<void(const ProcessResult&)> done);
  Status signal(int sig);
  // Signals the child's process group; only valid when it was started with newProcessGroup.
  Status signalGroup(int sig);
  // The agent's ends of the pipes of stdinPipe and Output::Pipe, handed over once (-1 afterwards or
  // without such a pipe); the caller closes them. stdin's end is blocking and close-on-exec, stdout's
  // non-blocking and close-on-exec. Call before wait().
  int takeStdin();
  int takeStdout();

 private:
  friend void startProcessForLoop(boost::asio::io_context&, const ProcessOptions&, const Context&,
                                  std::function<void(const ProcessResult&)>);
  std::shared_ptr<Impl> impl_;  // shared with an asyncWait under way
};

Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessOptions& opts);

// runProcess as a child of loop: started by a job of the blocking pool (a spawn waits until the
// child has replaced its image, a millisecond or more on a busy device: a burst of thousands would
// hold the loop for seconds), then its output read and its exit collected on loop with no thread
// of its own, and done called there with the outcome runProcess would have given, the same texts
// included ("exit status 3", "signal: killed", the errors of a start that failed). When ctx ends
// first (cancelled, on any thread, or its deadline passed) the child is killed with SIGKILL, its
// whole group when it leads one; the group is killed too when the child has already been
// collected but a member still holds the output open, and the output is then read for a short
// grace only. Returns at once. With stdin bytes to write, or without pidfd support, the wait runs
// in a task.
void runProcessOnLoop(boost::asio::io_context& loop, const ProcessOptions& opts, const Context& ctx,
                      std::function<void(const ProcessResult&)> done);
// The same, spawned on the calling thread (a job of the pool, say, that prepares the run too).
void startProcessForLoop(boost::asio::io_context& loop, const ProcessOptions& opts, const Context& ctx,
                         std::function<void(const ProcessResult&)> done);

// Collects the child's exit in a task of its own so no zombie lingers (for a child that ends soon,
// where no loop is at hand; see ChildProcess::asyncWait); the callback (may be empty)
// receives the outcome on that task. When no thread can be created, the child is collected (and the
// callback called) on the caller's thread before this returns.
void reapInBackground(std::unique_ptr<ChildProcess> child, std::function<void(const ProcessResult&)> done);

// kill(2) by number. Errors read "no such process", "operation not permitted", "invalid argument".
Status signalProcess(int pid, int sig);
Status signalProcessGroup(int pgid, int sig);

// Finds an executable like exec-style runners do: a name with '/' is checked as it stands, any other
// is searched in the agent's PATH (an empty PATH element means the current directory, and a program
// found relative to it is refused). Errors: `exec: "x": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view file);

}  // namespace orvella
