// A media download whose link breaks at 90 %: the second attempt continuing the temporary file
// (Range with If-Range) against one that starts over, as the downloads did before they resumed.
// Prints the bytes the server sent over both attempts and the wall time of both attempts.
//
//   bench_resume [MiB]   (default 256; the file lives under TMPDIR, else /tmp)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "../tests/unit/loopback_http.hpp"
#include "download.hpp"
#include "support/log.hpp"

using namespace orvella;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  int sentFd = -1;  // one line per answered request: the body bytes it sent
};

// The server runs in a child process, so its copy of the file never counts as the client's. The
// first request of every path breaks after cut bytes; a "Range: bytes=N-" with a matching If-Range
// gets the rest (206).
ServerProcess startServer(size_t size, size_t cut) {
  int portPipe[2], sentPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(sentPipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(sentPipe[0]);
    std::string file(size, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::mutex mu;
    std::set<std::string> seen;
    orvella::testing::LoopbackHttpServer server([&](const std::string& path, const std::string& head) {
      std::lock_guard lk(mu);
      orvella::testing::HttpReply r{200, "", {{"ETag", "\"bench-1\""}}};
      const auto at = head.find("\r\nRange: bytes=");
      if (at != std::string::npos && head.find("\r\nIf-Range: \"bench-1\"") != std::string::npos) {
        const size_t from = std::stoull(head.substr(at + 15));
        r.status = 206;
        r.body = file.substr(from);
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
      } else {
        r.body = file;
      }
      if (seen.insert(path).second) r.cutAfter = cut;
      const std::string line = fmt::format("{}\n", std::min(r.cutAfter, r.body.size()));
      (void)!::write(sentPipe[1], line.data(), line.size());
      return r;
    });
    const int port = server.port();
    (void)!::write(portPipe[1], &port, sizeof port);
    ::close(portPipe[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(sentPipe[1]);
  ServerProcess s;
  s.pid = pid;
  s.sentFd = sentPipe[0];
  if (::read(portPipe[0], &s.port, sizeof s.port) != static_cast<ssize_t>(sizeof s.port)) s.port = 0;
  ::close(portPipe[0]);
  return s;
}

// Reads n lines of byte counts the server reported.
size_t sentBytes(const ServerProcess& s, int n) {
  size_t total = 0;
  std::string buf;
  char c;
  while (n > 0 && ::read(s.sentFd, &c, 1) == 1) {
    if (c != '\n') {
      buf.push_back(c);
      continue;
    }
    total += std::stoull(buf);
    buf.clear();
    --n;
  }
  return total;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t size = mib * kMiB, cut = size * 9 / 10;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-resume-" + std::to_string(::getpid());
  fs::create_directories(dir);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setLogDescriptor(devnull);
  ServerProcess server = startServer(size, cut);
  if (server.port == 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  struct Row {
    const char* name;
    bool resume;
    size_t bytes = 0;
    double secs = 0;
    bool ok = false;
  } rows[] = {{"resumed", true}, {"restarted", false}};
  for (auto& row : rows) {
    const std::string url = fmt::format("http://127.0.0.1:{}/{}", server.port, row.name);
    const std::string dest = dir + "/" + row.name + ".mp4";
    DownloadOptions options;
    options.resume = row.resume;
    const auto t0 = Clock::now();
    auto first = stageDownload(url, dest, options);
    auto second = stageDownload(url, dest, options);
    const bool published = second && second->publish();
    row.secs = seconds(Clock::now() - t0);
    row.bytes = sentBytes(server, 2);
    row.ok = !first && published && fs::file_size(dest) == size;
  }
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  fs::remove_all(dir);

  std::printf("link cut at 90 %% of a %zu MiB file, second attempt on loopback (%s):\n", mib, dir.c_str());
  for (const auto& row : rows)
    std::printf("  %-10s %8.1f MiB sent over both attempts (%.2f x the file), %6.2f s%s\n", row.name,
                static_cast<double>(row.bytes) / kMiB, static_cast<double>(row.bytes) / static_cast<double>(size),
                row.secs, row.ok ? "" : "  (FAILED: file not complete)");
  std::printf("  restarted / resumed: %.2f x the bytes, %.2f x the time\n",
              static_cast<double>(rows[1].bytes) / static_cast<double>(rows[0].bytes), rows[1].secs / rows[0].secs);
  return rows[0].ok && rows[1].ok ? 0 : 1;
}
