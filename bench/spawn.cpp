// Cost of one outside-program run through the process runner, next to a bare posix_spawn + waitpid
// of the same program, so the runner's own overhead (pipes, pidfd, poll loop) shows. The three kinds
// of run take turns, so load from elsewhere on the machine spreads over all of them alike.
// Usage: bench_spawn [runs]   (default 500)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/process.hpp"

extern char** environ;

using namespace orvella;
using BenchClock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  auto sh = lookPath("sh");
  if (!sh) {
    std::printf("sh not found: %s\n", sh.error().text().c_str());
    return 0;
  }

  ProcessOptions captured;
  captured.argv = {"sh", "-c", "true"};
  ProcessOptions discarded = captured;
  discarded.output = ProcessOptions::Output::Discard;
  char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  const Context ctx = Context::background();

  BenchClock::duration tCaptured{}, tDiscarded{}, tBare{};
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = BenchClock::now();
    if (runProcess(captured, ctx).exitCode != 0) ++failures;
    auto t1 = BenchClock::now();
    if (runProcess(discarded, ctx).exitCode != 0) ++failures;
    auto t2 = BenchClock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, sh->c_str(), nullptr, nullptr, args, environ) == 0) {
      waitpid(pid, &status, 0);
    } else {
      ++failures;
    }
    auto t3 = BenchClock::now();
    tCaptured += t1 - t0;
    tDiscarded += t2 - t1;
    tBare += t3 - t2;
  }
  auto perRun = [runs](BenchClock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / runs; };

  std::printf("runs: %d of each (sh -c true)\n", runs);
  std::printf("runProcess, output captured:  %8.1f us/run\n", perRun(tCaptured));
  std::printf("runProcess, output discarded: %8.1f us/run\n", perRun(tDiscarded));
  std::printf("bare posix_spawn + waitpid:   %8.1f us/run\n", perRun(tBare));
  std::printf("runner overhead (captured):   %8.1f us/run\n", perRun(tCaptured) - perRun(tBare));
  if (failures) std::printf("failed runs: %d\n", failures);
  return 0;
}
