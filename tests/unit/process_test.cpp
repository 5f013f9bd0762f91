#include "support/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/task.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;
using Output = ProcessOptions::Output;

namespace {

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

ProcessResult run(const ProcessOptions& o) { return runProcess(o, Context::background()); }

std::string errorText(const ProcessResult& r) { return r.error ? r.error->text() : ""; }

}  // namespace

TEST(Process, ExitOutcomes) {
  struct Case {
    std::string script;
    int exitCode;
    int termSignal;
    std::string error;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -HUP $$", -1, SIGHUP, "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = run(sh(c.script));
    EXPECT_TRUE(r.started);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(errorText(r), c.error);
    EXPECT_EQ(r.error.has_value(), !c.error.empty());
    EXPECT_FALSE(r.killedByContext);
  }
}

TEST(Process, WaitStatusTexts) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT, "signal: aborted"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGSYS, "signal: bad system call"},
      {34, "signal: signal 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeWaitStatus(c.status), c.text) << c.status;
}

TEST(Process, StdinBytesReachTheChild) {
  std::string data("line one\n\0binary\xff\n", 19);
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdinData = data;
  ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, data);

  // Several pipe buffers each way at once: the runner must keep reading while it writes.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  o.stdinData = big;
  o.argv = {"sh", "-c", "cat; cat /dev/null >&2"};
  r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);

  // Without stdin bytes the child reads the null device, never the agent's own stdin.
  r = run(sh("readlink /proc/self/fd/0; cat"));
  EXPECT_EQ(r.out, "/dev/null\n");
}

TEST(Process, ConversationOverPipes) {
  // stdin and stdout stay open for the caller; stderr goes nowhere.
  ProcessOptions o = sh("echo noise >&2; while read -r line; do echo \"got $line\"; done; echo bye");
  o.stdinPipe = true;
  o.output = Output::Pipe;
  auto child = startProcess(o);
  ASSERT_TRUE(child) << child.error().text();
  const int in = (*child)->takeStdin(), out = (*child)->takeStdout();
  ASSERT_GE(in, 3);
  ASSERT_GE(out, 3);
  EXPECT_EQ((*child)->takeStdin(), -1);  // handed over once
  auto readLine = [out] {
    std::string line;
    char c;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      const ssize_t n = ::read(out, &c, 1);
      if (n == 1 && c == '\n') return line;
      if (n == 1) line += c;
      if (n == 0) return line + "<eof>";
      if (n < 0) std::this_thread::sleep_for(5ms);  // non-blocking end
    }
    return line + "<timeout>";
  };
  for (const char* word : {"one", "two"}) {
    const std::string text = std::string(word) + "\n";
    ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(readLine(), std::string("got ") + word);
  }
  ::close(in);  // the child sees the end of its input
  EXPECT_EQ(readLine(), "bye");
  EXPECT_EQ(readLine(), "<eof>");
  ::close(out);
  ProcessResult r = (*child)->wait();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(Process, ChildThatIgnoresStdinDoesNotHurtTheAgent) {
  // The child exits without reading: writing the rest meets a closed pipe, which must neither raise
  // SIGPIPE in the agent nor count as a failure.
  ProcessOptions o = sh("exit 0");
  o.stdinData = std::string(1 << 20, 'y');
  ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.error);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, EnvironmentIsExactlyWhatWasGiven) {
  ProcessOptions o;
  o.argv = {"/usr/bin/env"};
  o.env = std::vector<std::string>{"A=1", "B=two words", "EMPTY="};
  EXPECT_EQ(run(o).out, "A=1\nB=two words\nEMPTY=\n");
  o.env = std::vector<std::string>{};
  ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");

  ::setenv("ORVELLA_PROCESS_TEST_MARK", "inherited", 1);
  o.env.reset();
  r = run(o);
  ::unsetenv("ORVELLA_PROCESS_TEST_MARK");
  EXPECT_NE(r.out.find("ORVELLA_PROCESS_TEST_MARK=inherited\n"), std::string::npos);
}

TEST(Process, ProcessGroup) {
  const std::string script = "cut -d' ' -f5 /proc/$$/stat";
  ProcessOptions o = sh(script);
  o.newProcessGroup = true;
  ProcessResult r = run(o);
  EXPECT_EQ(r.out, std::to_string(r.pid) + "\n");

  o.newProcessGroup = false;
  r = run(o);
  EXPECT_EQ(r.out, std::to_string(::getpgrp()) + "\n");
}

TEST(Process, OutputModes) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2; readlink /proc/self/fd/1";
  ProcessOptions o = sh(script);

  o.output = Output::Separate;
  ProcessResult r = run(o);
  EXPECT_EQ(r.err, "err1\nerr2\n");
  EXPECT_EQ(r.out.substr(0, 10), "out1\nout2\n");
  EXPECT_EQ(r.out.rfind("pipe:", 10), 10u);

  o.output = Output::Combined;
  r = run(o);
  EXPECT_EQ(r.out.substr(0, 20), "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(r.err, "");

  o.output = Output::Discard;
  TempRoot dir{"process_test"};
  o.argv = {"sh", "-c",
            "echo hidden; echo hidden >&2; sleep 1 & readlink /proc/$!/fd/1 /proc/$!/fd/2 >" + dir.path() +
                "/where; kill $!"};
  r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(dir.path() + "/where"), "/dev/null\n/dev/null\n");

  o.output = Output::StderrOnly;
  o.argv = {"sh", "-c",
            "echo hidden; echo shown >&2; sleep 1 & readlink /proc/$!/fd/1 >" + dir.path() + "/where; kill $!"};
  r = run(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "shown\n");
  EXPECT_EQ(slurp(dir.path() + "/where"), "/dev/null\n");

  // Inherit: the child's stdout and stderr are the agent's own descriptors.
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", own, sizeof own - 1), 0);
  o.output = Output::Inherit;
  o.argv = {"sh", "-c", "sleep 1 & readlink /proc/$!/fd/2 >" + dir.path() + "/where2; kill $!"};
  r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(slurp(dir.path() + "/where2"), std::string(own) + "\n");
}

TEST(Process, WorkDir) {
  TempRoot dir{"process_test"};
  ProcessOptions o;
  o.argv = {"pwd"};
  o.workDir = dir.path();
  EXPECT_EQ(run(o).out, dir.path() + "\n");

  o.workDir = dir.path() + "/missing";
  ProcessResult r = run(o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(errorText(r), "chdir " + dir.path() + "/missing: no such file or directory");
}

TEST(Process, DeadlineKillsAndKeepsEarlierOutput) {
  auto start = Clock::now();
  ProcessOptions o;
  o.argv = {"sleep", "10"};
  ProcessResult r = runProcess(o, Context::withTimeout(Context::background(), 200ms));
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_EQ(errorText(r), "signal: killed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_TRUE(r.killedByContext);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);

  // The shell is killed, its sleeping child keeps the pipe open: reading stops after a short grace.
  start = Clock::now();
  r = runProcess(sh("echo before; sleep 10; echo after"), Context::withTimeout(Context::background(), 200ms));
  took = Clock::now() - start;
  EXPECT_EQ(errorText(r), "signal: killed");
  EXPECT_EQ(r.out, "before\n");
  EXPECT_LT(took, 4s);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  ProcessOptions o = sh("sleep 30 & echo $!; wait");
  o.newProcessGroup = true;
  auto start = Clock::now();
  ProcessResult r = runProcess(o, Context::withTimeout(Context::background(), 300ms));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(errorText(r), "signal: killed");
  EXPECT_TRUE(r.killedByContext);
  int grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return goneOrZombie(grandchild); }));
}

TEST(Process, GrandchildHoldingThePipeAfterASuccessfulExit) {
  // The shell succeeds at once; a background child keeps stdout open. The run waits for the pipe
  // until its context ends, then gives up reading, keeping the shell's own outcome.
  auto start = Clock::now();
  ProcessResult r = runProcess(sh("echo hi; sleep 5 &"), Context::withTimeout(Context::background(), 200ms));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.killedByContext);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(Process, Cancellation) {
  Context ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  ProcessOptions o;
  o.argv = {"sleep", "10"};
  ProcessResult r = runProcess(o, ctx);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(errorText(r), "signal: killed");
  EXPECT_TRUE(r.killedByContext);

  // A context that has already ended starts nothing.
  r = runProcess(o, ctx);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(errorText(r), "context canceled");
  r = runProcess(o, Context::withTimeout(Context::background(), -1s));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(errorText(r), "context deadline exceeded");
}

// qemu-user runs the vfork-style clone of posix_spawn as a plain fork: the parent goes on before
// the child has set up its process group or exec'd, and never sees an exec failure. A kernel
// does both; the checks that depend on it are left to native runs.
bool emulatedSpawn() { return std::getenv("ORVELLA_TEST_EMULATED") != nullptr; }

TEST(Process, StartFailures) {
  if (emulatedSpawn()) GTEST_SKIP() << "exec failures are not reported through emulated vfork";
  TempRoot dir{"process_test"};
  const std::string plain = dir.path() + "/plain";
  put(plain, "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);

  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"nosuch-orvella-program", R"(exec: "nosuch-orvella-program": executable file not found in $PATH)"},
      {"/nonexistent/x", "fork/exec /nonexistent/x: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
      {"", R"(exec: "": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessOptions o;
    o.argv = {c.program};
    ProcessResult r = run(o);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(errorText(r), c.error);
    EXPECT_FALSE(startProcess(o).has_value());
  }
  EXPECT_EQ(errorText(run(ProcessOptions{})), "exec: no command");
}

TEST(Process, LookPath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));

  TempRoot dir{"process_test"};
  const std::string tool = dir.path() + "/tool";
  put(tool, "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  const std::string plain = dir.path() + "/plain";
  put(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  std::filesystem::create_directory(dir.path() + "/subdir");

  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string path;
    std::string file;
    std::string want;  // the found path, or the error text
    bool found;
  };
  const Case cases[] = {
      {dir.path() + "/", "tool", dir.path() + "/tool", true},
      {"/nonexistent:" + dir.path(), "tool", dir.path() + "/tool", true},
      {dir.path(), "plain", R"(exec: "plain": executable file not found in $PATH)", false},
      {dir.path(), "subdir", R"(exec: "subdir": executable file not found in $PATH)", false},
      {"", "tool", R"(exec: "tool": executable file not found in $PATH)", false},
      {":/nonexistent", "tool", R"(exec: "tool": cannot run executable found relative to current directory)", false},
      {".", "tool", R"(exec: "tool": cannot run executable found relative to current directory)", false},
      {"/", "./tool", "./tool", true},
      {"/", "./plain", R"(exec: "./plain": permission denied)", false},
      {"/", "./missing", R"(exec: "./missing": stat ./missing: no such file or directory)", false},
      {"/", "./subdir", R"(exec: "./subdir": is a directory)", false},
      {"/", "a\"b\n", R"(exec: "a\"b\n": executable file not found in $PATH)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.file);
    ::setenv("PATH", c.path.c_str(), 1);
    auto got = lookPath(c.file);
    EXPECT_EQ(got.has_value(), c.found);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  ::setenv("PATH", savedPath.c_str(), 1);
  std::filesystem::current_path(savedCwd);
}

TEST(Process, OutputLimitKeepsReadingTheRest) {
  ProcessOptions o = sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
  o.maxOutputBytes = 1000;
  ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.outDropped, 999000u);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_EQ(r.errDropped, 299000u);

  o.output = Output::Combined;
  o.maxOutputBytes = 0;
  r = run(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.outDropped, 1300000u);
  EXPECT_EQ(r.errDropped, 0u);
}

TEST(Process, OutputLimitCanKeepTheLastBytes) {
  // Many writes, the last line spread over reads: what is kept is the stream's end, exactly.
  ProcessOptions o = sh("i=0; while [ $i -lt 3000 ]; do echo line $i >&2; i=$((i+1)); done; printf 'last words' >&2");
  o.output = Output::StderrOnly;
  o.keepTail = true;
  o.maxOutputBytes = 30;
  ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "line 2998\nline 2999\nlast words");
  std::size_t total = 10;
  for (int i = 0; i < 3000; ++i) total += std::to_string(i).size() + 6;
  EXPECT_EQ(r.errDropped, total - 30);
  // One read larger than the whole limit.
  o = sh("head -c 200000 /dev/zero | tr '\\0' x >&2; echo END >&2");
  o.output = Output::StderrOnly;
  o.keepTail = true;
  o.maxOutputBytes = 8;
  r = run(o);
  EXPECT_EQ(r.err, "xxxxEND\n");
  EXPECT_EQ(r.errDropped, 200004u - 8u);
}

TEST(Process, NoDescriptorLeaksIntoChildren) {
  // One descriptor without close-on-exec (as other code might open it) and one with it.
  int leaky = ::open("/dev/null", O_RDONLY);
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaky, 3);
  ProcessOptions o;
  o.argv = {"ls", "/proc/self/fd"};
  for (Output mode : {Output::Separate, Output::Combined}) {
    o.output = mode;
    o.stdinData = "x";
    ProcessResult r = run(o);
    // 0, 1, 2 and the directory ls itself opened to list them.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
  }
  ::close(leaky);
  ::close(cloexec);
}

TEST(Process, ConcurrentRuns) {
  constexpr int kRuns = 50;
  std::vector<ProcessResult> results(kRuns);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([i, &results] {
        ProcessOptions o = sh("cat; echo err" + std::to_string(i) + " >&2; ls /proc/self/fd | wc -l >&2");
        o.stdinData = "in" + std::to_string(i) + "\n";
        o.newProcessGroup = i % 2 == 0;
        results[i] = runProcess(o, Context::withTimeout(Context::background(), 60s));
      });
    }
  }
  std::set<int> pids;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].exitCode, 0);
    EXPECT_EQ(results[i].out, "in" + std::to_string(i) + "\n");
    // ls sees 0, 1, 2, its directory handle: nothing of the other runs' pipes.
    EXPECT_EQ(results[i].err, "err" + std::to_string(i) + "\n4\n");
    pids.insert(results[i].pid);
  }
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(kRuns));
}

TEST(Process, ChildStartsWithDefaultSignalState) {
  // The agent may block or ignore signals for its own handling; children must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  ProcessOptions o;
  o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  ProcessResult r = run(o);
  std::istringstream lines(r.out);
  std::string blk, ignored;
  lines >> blk >> blk >> ignored >> ignored;
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u) << r.out;
  // Signals 1 to 31; the C library itself ignores its two internal real-time signals in every child.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << r.out;

  auto child = startProcess(ProcessOptions{.argv = {"sleep", "10"}});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->signal(SIGTERM).has_value());
  EXPECT_EQ(errorText((*child)->wait()), "signal: terminated");

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, StartedChildSignalsAndWait) {
  ProcessOptions o = sh("echo started; exec sleep 10");
  o.newProcessGroup = true;
  auto started = startProcess(o);
  ASSERT_TRUE(started.has_value());
  auto& child = *started;
  const int pid = child->pid();
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(eventually([pid] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
  EXPECT_TRUE(child->signalGroup(0).has_value());
  EXPECT_TRUE(child->signalGroup(SIGHUP).has_value());
  ProcessResult r = child->wait();
  EXPECT_EQ(r.pid, pid);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(errorText(r), "signal: hangup");
  EXPECT_FALSE(r.killedByContext);
  // A second wait returns the same outcome; signals after collection never reach a reused PID.
  EXPECT_EQ(errorText(child->wait()), "signal: hangup");
  EXPECT_EQ(child->signal(SIGTERM).error().text(), "os: process already finished");
  EXPECT_EQ(child->signalGroup(SIGTERM).error().text(), "os: process already finished");

  auto solo = startProcess(ProcessOptions{.argv = {"true"}, .output = Output::Discard});
  ASSERT_TRUE(solo.has_value());
  EXPECT_FALSE((*solo)->signalGroup(SIGTERM).has_value());
  EXPECT_EQ((*solo)->wait().exitCode, 0);

  // wait(ctx) kills the child when the context ends first.
  auto slow = startProcess(ProcessOptions{.argv = {"sleep", "10"}});
  ASSERT_TRUE(slow.has_value());
  r = (*slow)->wait(Context::withTimeout(Context::background(), 100ms));
  EXPECT_TRUE(r.killedByContext);
  EXPECT_EQ(errorText(r), "signal: killed");
}

TEST(Process, SignalByNumber) {
  if (emulatedSpawn()) GTEST_SKIP() << "the process group may not exist yet after an emulated vfork";
  auto child = startProcess(ProcessOptions{.argv = {"sleep", "10"}, .newProcessGroup = true});
  ASSERT_TRUE(child.has_value());
  const int pid = (*child)->pid();
  EXPECT_TRUE(signalProcess(pid, 0).has_value());
  EXPECT_EQ(signalProcess(pid, 100000).error().text(), "invalid argument");
  EXPECT_EQ(signalProcess(0, SIGTERM).error().text(), "invalid argument");
  EXPECT_EQ(signalProcessGroup(1, SIGTERM).error().text(), "invalid argument");
  EXPECT_TRUE(signalProcessGroup(pid, SIGTERM).has_value());
  EXPECT_EQ(errorText((*child)->wait()), "signal: terminated");
  // Collected: the PID names no process now (barring an unlikely reuse within this test).
  EXPECT_EQ(signalProcess(pid, 0).error().text(), "no such process");
  EXPECT_EQ(signalProcessGroup(pid, 0).error().text(), "no such process");
}

TEST(Process, ReapInBackgroundLeavesNoZombie) {
  auto child = startProcess(sh("echo bye >&2; exit 7"));
  ASSERT_TRUE(child.has_value());
  const int pid = (*child)->pid();
  std::promise<ProcessResult> got;
  reapInBackground(std::move(*child), [&got](const ProcessResult& r) { got.set_value(r); });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  ProcessResult r = fut.get();
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.err, "bye\n");
  EXPECT_EQ(errorText(r), "exit status 7");
  // Ours no longer: already collected.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Without a callback, and a handle dropped without wait(): both collected in the background.
  auto quiet = startProcess(ProcessOptions{.argv = {"true"}});
  ASSERT_TRUE(quiet.has_value());
  const int quietPid = (*quiet)->pid();
  reapInBackground(std::move(*quiet), nullptr);
  int droppedPid = 0;
  {
    auto dropped = startProcess(ProcessOptions{.argv = {"true"}});
    ASSERT_TRUE(dropped.has_value());
    droppedPid = (*dropped)->pid();
  }
  for (int p : {quietPid, droppedPid}) {
    EXPECT_TRUE(eventually([p] { return !std::filesystem::exists("/proc/" + std::to_string(p)); })) << p;
  }
}

namespace {

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

TEST(Process, WaitOnTheLoop) {
  boost::asio::io_context loop;
  LoopThread running(loop);
  struct Case {
    const char* name;
    ProcessOptions opts;
    int exitCode;
    std::string error, out, err;
  };
  ProcessOptions tail = sh("head -c 300000 /dev/zero | tr '\\0' x >&2; echo ' the end' >&2; exit 2");
  tail.output = Output::StderrOnly;
  tail.maxOutputBytes = 8;
  tail.keepTail = true;
  ProcessOptions both = sh("echo out; echo err >&2");
  // A grandchild keeps the pipe open after the child's exit: its words still count.
  ProcessOptions late = sh("(sleep 0.5; echo late >&2) & exit 0");
  late.output = Output::StderrOnly;
  ProcessOptions quiet = sh("exit 5");
  quiet.output = Output::Discard;
  Case cases[] = {
      {"tail of a long stream, read while the child writes", tail, 2, "exit status 2", "", "the end\n"},
      {"both streams", both, 0, "", "out\n", "err\n"},
      {"grandchild holding the pipe", late, 0, "", "", "late\n"},
      {"no pipes", quiet, 5, "exit status 5", "", ""},
  };
  for (auto& c : cases) {
    auto child = startProcess(c.opts);
    ASSERT_TRUE(child.has_value()) << c.name;
    const int pid = (*child)->pid();
    std::promise<ProcessResult> got;
    (*child)->asyncWait(loop, [&got](const ProcessResult& r) { got.set_value(r); });
    child->reset();  // the handle may go before the outcome comes
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name;
    const ProcessResult r = fut.get();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(errorText(r), c.error) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.pid, pid) << c.name;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.name;  // collected, no zombie
  }
}

TEST(Process, WaitOnTheLoopTakesNoThreadAndKeepsSignalsSafe) {
  boost::asio::io_context loop;
  LoopThread running(loop);
  ProcessOptions opts = sh("exec sleep 30");
  opts.newProcessGroup = true;
  opts.output = Output::StderrOnly;
  auto started = startProcess(opts);
  ASSERT_TRUE(started.has_value());
  std::shared_ptr<ChildProcess> child = std::move(*started);
  const int before = threadsOfThisProcess();
  std::promise<ProcessResult> got;
  child->asyncWait(loop, [&got](const ProcessResult& r) { got.set_value(r); });
  auto fut = got.get_future();
  EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout);
  EXPECT_LE(threadsOfThisProcess(), before);
  // Signals reach the child while the loop waits for it, and fail harmlessly once it is collected.
  ASSERT_TRUE(child->signalGroup(SIGKILL).has_value());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorText(fut.get()), "signal: killed");
  EXPECT_EQ(child->signal(SIGTERM).error().text(), "os: process already finished");
  EXPECT_EQ(child->signalGroup(SIGTERM).error().text(), "os: process already finished");
}

TEST(Process, RunOnTheLoopKeepsTheRunnersOutcomesAndLimits) {
  boost::asio::io_context loop;
  LoopThread running(loop);
  TempRoot tmp("orvella-loop-run");
  const std::string bgFile = tmp.path() + "/bg.pid";
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::function<Context()> ctx;
    int exitCode;
    std::string error, out, err;
    bool killed;
  };
  ProcessOptions both = sh("echo out; echo err >&2; exit 3");
  ProcessOptions slow = sh("echo early; sleep 30; echo late");
  slow.newProcessGroup = true;
  // The shell ends at once, its background child holds the output: the limit ends the group.
  ProcessOptions holder = sh("sleep 30 & echo $! > " + bgFile + "; echo done");
  holder.newProcessGroup = true;
  ProcessOptions missing;
  missing.argv = {tmp.path() + "/no-such-program"};
  const std::string notStarted = errorText(runProcess(missing, Context::background()));
  ASSERT_FALSE(notStarted.empty());
  auto none = [] { return Context::background(); };
  auto limited = [] { return Context::withTimeout(Context::background(), 300ms); };
  Case cases[] = {
      {"exit status and both streams", both, none, 3, "exit status 3", "out\n", "err\n", false},
      {"time limit", slow, limited, -1, "signal: killed", "early\n", "", true},
      {"background child holding the output", holder, limited, 0, "", "done\n", "", false},
      {"ended before the start", both, [] { return Context::withTimeout(Context::background(), 0s); }, -1,
       "context deadline exceeded", "", "", false},
      {"program missing", missing, none, -1, notStarted, "", "", false},
  };
  for (auto& c : cases) {
    std::promise<ProcessResult> got;
    const auto began = Clock::now();
    boost::asio::post(loop, [&] {
      runProcessOnLoop(loop, c.opts, c.ctx(), [&got](const ProcessResult& r) { got.set_value(r); });
    });
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name;
    const ProcessResult r = fut.get();
    EXPECT_LT(Clock::now() - began, 5s) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(errorText(r), c.error) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.killedByContext, c.killed) << c.name;
    if (c.killed) {
      EXPECT_EQ(r.error->code(), make_error_code(ProcessErrc::TimedOut)) << c.name;
    }
  }
  const int bg = std::stoi(slurp(bgFile));
  EXPECT_TRUE(eventually([bg] { return goneOrZombie(bg); }, 2s)) << "the background child outlived the limit";
}

TEST(Process, RunOnTheLoopCancelledFromAnotherThreadAndManyAtOnceWithoutAThread) {
  boost::asio::io_context loop;
  LoopThread running(loop);
  // Threads come only from the pool that spawns the children, up to its bound.
  const std::uint64_t createdBefore = threadsCreated();
  const std::size_t poolBefore = blockingPool().threads();
  // Two hundred children at once, each collected by the loop; one is cancelled from here.
  constexpr int kChildren = 200;
  Context cancel = Context::withCancel(Context::background());
  std::mutex m;
  std::vector<ProcessResult> results;
  std::promise<void> all;
  std::promise<ProcessResult> cancelled;
  const auto began = Clock::now();
  std::promise<void> allStarted;
  boost::asio::post(loop, [&] {
    ProcessOptions longNap = sh("exec sleep 30");
    longNap.newProcessGroup = true;
    runProcessOnLoop(loop, longNap, cancel, [&](const ProcessResult& r) { cancelled.set_value(r); });
    ProcessOptions nap = sh("sleep 0.5; echo $$");
    for (int i = 0; i < kChildren; ++i)
      runProcessOnLoop(loop, nap, Context::background(), [&](const ProcessResult& r) {
        std::lock_guard lk(m);
        results.push_back(r);
        if (results.size() == kChildren) all.set_value();
      });
    allStarted.set_value();
  });
  ASSERT_EQ(allStarted.get_future().wait_for(20s), std::future_status::ready);
  // The long one is running before it is cancelled.
  std::this_thread::sleep_for(200ms);
  cancel.cancel();
  auto c = cancelled.get_future();
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorText(c.get()), "signal: killed");
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  // They ran side by side: far less than 200 × 0.5 s.
  EXPECT_LT(Clock::now() - began, 20s);
  std::set<std::string> pids;
  for (const auto& r : results) {
    EXPECT_FALSE(r.error) << errorText(r);
    pids.insert(r.out);
  }
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(kChildren));
  EXPECT_EQ(threadsCreated() - createdBefore, blockingPool().threads() - poolBefore);
  EXPECT_LE(blockingPool().threads(), kBlockingPoolThreads);
}

TEST(Process, NiceIncrementReachesTheChildAndWhatItStarts) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_FALSE(base == -1 && errno != 0);
  for (bool group : {false, true}) {
    ProcessOptions o = sh("sleep 0.2; cut -d' ' -f19 /proc/self/stat; cut -d' ' -f19 /proc/$$/stat");
    o.niceIncrement = 7;
    o.newProcessGroup = group;
    const ProcessResult r = run(o);
    const std::string want = std::to_string(std::min(base + 7, 19)) + "\n";
    EXPECT_EQ(r.out, want + want) << group;
  }
  // The caller's own priority is unchanged.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), base);
}
