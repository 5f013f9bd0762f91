// Proof of play inside the agent, without the network.
//
// 1. What flushing each report to storage costs: appends of one pending line with the agent's
//    append (write, fdatasync; the first one also syncs the directory) against the same appends
//    without any flush. Median and 99th percentile per report, on the benchmark's temporary file
//    system (TMPDIR, else /tmp).
// 2. A device that was offline long: 100,000 pending reports in the file. Start-up reload time, the
//    resident memory the loaded list adds, and the flush rate with a gateway connection that takes
//    every message at once (the agent's own cost per report: encoding, logging, bookkeeping).
//    Goals: memory growth at most 16 MiB.
//
//   bench_proof_of_play [appends]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/unit/test_util.hpp"
#include "playback_reports.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"

using namespace orvella;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPending = 100'000;

struct NullGateway : MessageSender, MessageWriteBarrier {
  std::size_t sent = 0;
  Status sendMessage(const Message&) override {
    ++sent;
    return ok();
  }
  bool awaitMessagesWritten(Clock::duration) override { return true; }
  // Not used here: the benchmark measures the flush, which sends without confirmations.
  Status sendMessageConfirmed(const Message&, std::function<void(bool)>) override { return fail("not connected"); }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = 0;
    if (key == "VmRSS:" && in >> value) return value;
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

PlaybackLogEntry sampleEntry(int i) {
  // Item ids are UUIDs in the backend.
  char id[40];
  std::snprintf(id, sizeof id, "3f2b9c1e-7a4d-4e8b-9c2a-%012d", i);
  auto entry = decodePlaybackLogEntry(std::string(R"({"fileId":")") + id +
                                      R"(","playedAt":"2026-03-29T01:59:59.123456+01:00"})");
  return *entry;
}

void appendCost(const std::string& base, int appends) {
  const Paths paths = Paths::under(base + "/durable");
  ShutdownFlag shutdown;
  NullGateway gw;
  boost::asio::io_context loop;  // no socket here: never run
  PlaybackReports reports(loop, paths, "pi-bench", gw, gw, shutdown);
  const PlaybackLogEntry entry = sampleEntry(1);

  std::vector<double> durable, first;
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove(paths.playbackPendingFile);
    const auto t0 = Clock::now();
    (void)reports.appendPlaybackLogToFile(entry);
    first.push_back(ms(Clock::now() - t0));
  }
  for (int i = 0; i < appends; ++i) {
    const auto t0 = Clock::now();
    if (auto st = reports.appendPlaybackLogToFile(entry); !st) {
      std::printf("append failed: %s\n", st.error().text().c_str());
      return;
    }
    durable.push_back(ms(Clock::now() - t0));
  }

  const std::string plainFile = base + "/plain.jsonl";
  const std::string line = encodePlaybackLogLine(entry);
  std::vector<double> plain;
  for (int i = 0; i < appends; ++i) {
    const auto t0 = Clock::now();
    const int fd = ::open(plainFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    plain.push_back(ms(Clock::now() - t0));
  }
  std::printf("append of one report (%d appends, %s):\n", appends, base.c_str());
  std::printf("  flushed to storage (fdatasync): median %.3f ms, p99 %.3f ms\n", percentile(durable, 0.5),
              percentile(durable, 0.99));
  std::printf("  without any flush:              median %.3f ms, p99 %.3f ms\n", percentile(plain, 0.5),
              percentile(plain, 0.99));
  std::printf("  cost of the flush per report:   %.3f ms (median)\n",
              percentile(durable, 0.5) - percentile(plain, 0.5));
  std::printf("  first append (creates the file, syncs the directory): median %.3f ms\n", percentile(first, 0.5));
}

void longOffline(const std::string& base) {
  const Paths paths = Paths::under(base + "/offline");
  std::filesystem::create_directories(std::filesystem::path(paths.playbackPendingFile).parent_path());
  {
    std::ofstream out(paths.playbackPendingFile, std::ios::binary);
    for (int i = 0; i < kPending; ++i) out << encodePlaybackLogLine(sampleEntry(i));
  }
  const auto fileBytes = std::filesystem::file_size(paths.playbackPendingFile);

  ShutdownFlag shutdown;
  NullGateway gw;
  malloc_trim(0);
  const long before = residentKiB();
  boost::asio::io_context loop;  // no socket here: never run
  PlaybackReports reports(loop, paths, "pi-bench", gw, gw, shutdown);
  const auto t0 = Clock::now();
  reports.loadPendingPlaybackLogsFromFile();
  const double loadMs = ms(Clock::now() - t0);
  malloc_trim(0);
  const long after = residentKiB();
  const std::size_t loaded = reports.pendingPlaybackLogs().size();

  const auto t1 = Clock::now();
  reports.tryFlushPlaybackLogs();
  const double flushMs = ms(Clock::now() - t1);

  std::printf("%d pending reports (%.1f MiB file):\n", kPending, static_cast<double>(fileBytes) / 1048576.0);
  std::printf("  reload: %zu reports in %.0f ms\n", loaded, loadMs);
  std::printf("  resident memory growth after the reload: %.2f MiB (goal: at most 16 MiB)\n",
              static_cast<double>(after - before) / 1024.0);
  std::printf(
      "  flush to a connection that takes every message at once: %zu sent in %.0f ms = %.0f reports/s "
      "(log lines to /dev/null)\n",
      gw.sent, flushMs, static_cast<double>(gw.sent) / (flushMs / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 500;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setLogDescriptor(devNull);
  // Below TMPDIR, else /tmp.
  testing::TempRoot root("orvella-bench-pop");
  appendCost(root.path(), appends);
  longOffline(root.path());
  setLogDescriptor(2);
  return 0;
}
