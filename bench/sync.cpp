// Media synchronisation throughput and download memory.
//
// 1. 200 files of 1 MiB from a loopback HTTP server: the agent's file synchronisation (deleting,
//    downloading one after another, the downloads made durable and renamed into place) against
//    one curl process fetching the same URLs one after another into the same kind of directory,
//    and against that curl run followed by one flush of its file system (what the agent's
//    durability costs). Median of several alternating rounds; goal: ratio under 1.05. Run once in
//    a directory on the benchmark's temporary file system (TMPDIR, else /tmp) and once on tmpfs
//    (/dev/shm), which shows the download path without the storage device's flush time.
// 2. One 1 GiB download: growth of the process's peak resident memory; goal: under 2 MiB.
//
//   bench_sync [rounds]
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/unit/loopback_http.hpp"
#include "agent.hpp"
#include "download.hpp"
#include "playlist_sync.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

using namespace orvella;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 200;
constexpr size_t kMiB = 1024 * 1024;

// The server runs in a child process, so its buffers never count as the agent's memory.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
};

ServerProcess startServer() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string mib(kMiB, '\0');
    for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 2654435761u) >> 13);
    orvella::testing::LoopbackHttpServer server([&](const std::string& path) {
      orvella::testing::HttpReply r;
      r.body = mib;
      if (path == "/big") r.repeat = 1024;
      return r;
    });
    const int port = server.port();
    (void)!::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  ServerProcess s{pid, 0};
  if (::read(fds[0], &s.port, sizeof s.port) != static_cast<ssize_t>(sizeof s.port)) s.port = 0;
  ::close(fds[0]);
  return s;
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

std::string fsName(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x9123683E:
      return "btrfs";
    case 0x58465342:
      return "xfs";
    case 0x794c7630:
      return "overlayfs";
    default:
      return "other";
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One comparison in a directory below base.
void compare(const std::string& base, int port, int rounds) {
  const std::string root = base + "/orvella-bench-sync-" + std::to_string(::getpid());
  fs::remove_all(root);
  fs::create_directories(root + "/cwd");
  Paths paths = Paths::under(root);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  Agent agent(Config{}, paths, Context::background(), "");
  std::vector<PlaylistItem> items(kFiles);
  std::string curlConfig;
  const std::string curlDir = root + "/curl";
  for (int i = 0; i < kFiles; ++i) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f/" + std::to_string(i);
    items[i].FileKey = "media/file" + std::to_string(i) + ".bin";
    items[i].DownloadURL = url;
    curlConfig += "url = \"" + url + "\"\noutput = \"" + curlDir + "/file" + std::to_string(i) + ".bin\"\n";
  }
  std::ofstream(root + "/curl.cfg") << curlConfig;

  std::vector<double> agentTimes, curlTimes, curlFlushedTimes;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(paths.etcPlaylistDir);
    fs::create_directories(paths.etcPlaylistDir);
    auto t0 = Clock::now();
    auto st = agent.playlist().syncPlaylistFiles(items);
    agentTimes.push_back(seconds(Clock::now() - t0));
    if (!st || fs::file_size(paths.etcPlaylistDir + "/file199.bin") != kMiB) {
      std::fprintf(stderr, "agent sync failed\n");
      std::exit(1);
    }

    fs::remove_all(curlDir);
    fs::create_directories(curlDir);
    ProcessOptions curl;
    curl.argv = {"curl", "-sS", "--fail", "-K", root + "/curl.cfg"};
    curl.output = ProcessOptions::Output::Discard;
    t0 = Clock::now();
    auto res = runProcess(curl, Context::background());
    curlTimes.push_back(seconds(Clock::now() - t0));
    // The same files made durable as the agent makes its downloads durable: one flush.
    if (const int fd = ::open(curlDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
    curlFlushedTimes.push_back(seconds(Clock::now() - t0));
    if (res.error || fs::file_size(curlDir + "/file199.bin") != kMiB) {
      std::fprintf(stderr, "curl failed: %s\n", res.error ? res.error->text().c_str() : "short file");
      std::exit(1);
    }
  }
  const double a = median(agentTimes), c = median(curlTimes), cf = median(curlFlushedTimes);
  std::printf(
      "sync %d x 1 MiB on %s (%s): agent %.3f s, curl %.3f s, ratio %.3f (goal < 1.05); curl + one flush %.3f s, "
      "ratio %.3f; median of %d\n",
      kFiles, base.c_str(), fsName(base).c_str(), a, c, a / c, cf, a / cf, rounds);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Before any thread exists: the server is a forked child.
  const ServerProcess server = startServer();
  if (server.port == 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setLogDescriptor(devnull);

  const char* tmp = std::getenv("TMPDIR");
  // One 1 GiB download, measured first, in a process that has made one small download before (as
  // the agent has, with the HTTP and TLS libraries set up): the body streams through a fixed
  // buffer to the file, so the peak must not grow with the file.
  const char* base = tmp && *tmp ? tmp : "/tmp";
  const std::string dest = std::string(base) + "/orvella-bench-big-" + std::to_string(::getpid());
  if (auto warm = downloadFile("http://127.0.0.1:" + std::to_string(server.port) + "/f/warm", dest); !warm) {
    std::fprintf(stderr, "warm-up download failed: %s\n", warm.error().text().c_str());
    return 1;
  }
  fs::remove(dest);
  const long rssBefore = statusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const auto t0 = Clock::now();
  auto st = downloadFile("http://127.0.0.1:" + std::to_string(server.port) + "/big", dest);
  const double took = seconds(Clock::now() - t0);
  const long peak = statusKiB("VmHWM:");
  const auto size = st ? fs::file_size(dest) : 0;
  fs::remove(dest);
  if (!st || size != 1024 * kMiB) {
    std::fprintf(stderr, "1 GiB download failed: %s\n", st ? "wrong size" : st.error().text().c_str());
    return 1;
  }
  std::printf(
      "download 1 GiB in %.2f s: peak resident memory growth %ld KiB (goal < 2048 KiB), resident before %ld KiB\n",
      took, peak - rssBefore, rssBefore);

  compare(tmp && *tmp ? tmp : "/tmp", server.port, rounds);
  if (fs::is_directory("/dev/shm")) compare("/dev/shm", server.port, rounds);

  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  return 0;
}
