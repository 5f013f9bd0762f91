// Stand-in for the slideshow player "kadrel". It draws nothing, but does everything the agent
// relies on:
//  - with ORVELLA_PLAYBACK_SOCKET it "shows" the stored playlist: it reads playlist.json from the
//    playlist directory and, item after item, reports each shown item on the playback socket as
//    one line {"fileId":ID,"playedAt":TIME}; without it, it shows a black screen;
//  - it listens on ORVELLA_CMD_SOCKET and records every command line it receives;
//  - while a video item is current it serves mpv-style JSON IPC screenshots on
//    /tmp/orvella-mpv.sock ({"command":["screenshot-to-file",PATH]} writes a PNG to PATH), or,
//    with "mpv": true, runs the real mpv on the item's file as the real player does
//    (`mpv --vo=null --input-ipc-server=/tmp/orvella-mpv.sock`, a child in its process group),
//    whose screenshots are real decoded frames; it ends its mpv when the item changes or it ends;
//  - it ends on SIGTERM (or SIGINT) and removes its sockets.
//
// Test control, all optional, through $ORVELLA_E2E_DIR (the harness sets it in the agent's
// environment, which the agent passes on):
//   kadrel.json   {"itemSeconds": 1.0, "screenshot": "color"|"black", "ignoreTerm": false,
//                  "stderr": "text written at start", "exitAfter": seconds, "exitCode": 3,
//                  "playlistDir": "/path", "awaitClose": false, "mpv": false}
//                 awaitClose: after each report wait (up to 2 s) for the agent to close the
//                 connection, and record "playedAt" and "accepted" (closed: the report is stored)
//   kadrel-control.json  read afresh at every item and every mpv request, so a test can change a
//                 running player: {"report": false} stops the reports (the items still go on),
//                 {"freeze": true} stops the stand-in mpv's "time-pos" where it stands
//   calls.jsonl   one JSON line per event, appended: {"program":"kadrel","event":"start"|"played"|
//                 "command"|"screenshot"|"mpv-start"|"mpv-exit"|"exit", "pid":N, ...}
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fileutil.hpp"
#include "support/json.hpp"
#include "support/timetext.hpp"

using orvella::ordered_json;

namespace {

constexpr const char* kMpvSocket = "/tmp/orvella-mpv.sock";

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// ---- records ----

std::mutex recordMutex;

void record(ordered_json event) {
  const std::string dir = envOr("ORVELLA_E2E_DIR");
  if (dir.empty()) return;
  ordered_json line = ordered_json::object();
  line["program"] = "kadrel";
  line["pid"] = static_cast<int>(::getpid());
  for (auto& [k, v] : event.items()) line[k] = v;
  const std::string text = orvella::encodeJSON(line) + "\n";
  std::lock_guard lk(recordMutex);
  const int fd = ::open((dir + "/calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

ordered_json settings() {
  const std::string dir = envOr("ORVELLA_E2E_DIR");
  if (dir.empty()) return ordered_json::object();
  auto text = orvella::readFile(dir + "/kadrel.json");
  if (!text) return ordered_json::object();
  auto doc = orvella::parseJSON(*text);
  return doc && doc->is_object() ? *doc : ordered_json::object();
}

ordered_json control() {
  const std::string dir = envOr("ORVELLA_E2E_DIR");
  if (dir.empty()) return ordered_json::object();
  auto text = orvella::readFile(dir + "/kadrel-control.json");
  if (!text) return ordered_json::object();
  auto doc = orvella::parseJSON(*text);
  return doc && doc->is_object() ? *doc : ordered_json::object();
}

// ---- PNG (uncompressed deflate blocks, enough for any PNG reader) ----

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::string makePNG(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(r));
      raw.push_back(static_cast<char>(g));
      raw.push_back(static_cast<char>(b));
    }
  }
  std::string z = "\x78\x01";
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  uint32_t a = 1, bsum = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    bsum = (bsum + a) % 65521;
  }
  put32(z, (bsum << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bit, RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// ---- sockets ----

// Removes the socket at path only while it is still the one this process bound (inode ino).
void unlinkIfOurs(const std::string& path, ino_t ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_ino == ino) ::unlink(path.c_str());
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)orvella::makeDirs(path.substr(0, slash), 0755);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads lines from fd until the peer closes or stop is set; calls onLine for each complete line.
template <class F>
void readLines(int fd, const std::atomic<bool>& stop, F&& onLine) {
  std::string buf;
  char tmp[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      onLine(fd, buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  if (!buf.empty()) onLine(fd, buf);
}

// Accepts connections on listenFd until stop and hands each to handle (one at a time).
template <class F>
void serve(int listenFd, const std::atomic<bool>& stop, F&& handle) {
  while (!stop) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

// ---- the mpv IPC server, up while a video item is current ----
// It answers "screenshot-to-file" and "get_property" of "time-pos" (seconds since the server
// started, standing still while the control says "freeze"), "duration" (kStandinVideoSeconds),
// "pause" and "idle-active" (both false).
constexpr double kStandinVideoSeconds = 30;

class MpvServer {
 public:
  explicit MpvServer(std::string screenshot) : screenshot_(std::move(screenshot)) {}
  ~MpvServer() { stop(); }

  void start() {
    if (thread_.joinable()) return;
    const int fd = listenUnix(kMpvSocket);
    if (fd < 0) {
      record({{"event", "mpv-listen-failed"}, {"error", std::strerror(errno)}});
      return;
    }
    stop_ = false;
    ino_ = inodeOf(kMpvSocket);
    pos_ = 0;
    lastTick_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, fd] {
      serve(fd, stop_,
            [this](int conn) { readLines(conn, stop_, [this](int c, const std::string& line) { answer(c, line); }); });
      ::close(fd);
    });
  }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    unlinkIfOurs(kMpvSocket, ino_);
  }

 private:
  void answer(int conn, const std::string& line) {
    auto req = orvella::parseJSON(line);
    if (req && req->is_object() && req->contains("command") && (*req)["command"].is_array() &&
        (*req)["command"].size() == 2 && (*req)["command"][0] == "get_property") {
      const std::string name = (*req)["command"][1].is_string() ? (*req)["command"][1].get<std::string>() : "";
      ordered_json reply = ordered_json::object();
      if (name == "time-pos") {
        // Moved on by the time since the last question about it, unless frozen meanwhile.
        const auto now = std::chrono::steady_clock::now();
        if (!control().value("freeze", false)) pos_ += std::chrono::duration<double>(now - lastTick_).count();
        lastTick_ = now;
        reply["data"] = pos_;
      }
      if (name == "duration") reply["data"] = kStandinVideoSeconds;
      if (name == "pause" || name == "idle-active") reply["data"] = false;
      reply["request_id"] = req->value("request_id", 0);
      reply["error"] = reply.contains("data") ? "success" : "property unavailable";
      const std::string text = orvella::encodeJSON(reply) + "\n";
      (void)!::write(conn, text.data(), text.size());
      return;
    }
    std::string error = "invalid parameter";
    std::string path;
    if (req && req->is_object()) {
      auto it = req->find("command");
      if (it != req->end() && it->is_array() && it->size() >= 2 && (*it)[0] == "screenshot-to-file" &&
          (*it)[1].is_string()) {
        path = (*it)[1].get<std::string>();
        const bool black = screenshot_ == "black";
        const std::string png = black ? makePNG(64, 36, 0, 0, 0) : makePNG(64, 36, 40, 120, 200);
        error = orvella::writeFileAtomic(path, png, 0644) ? "success" : "error running command";
      }
    }
    record({{"event", "screenshot"}, {"path", path}, {"error", error}});
    const std::string reply = orvella::encodeJSON(ordered_json{{"request_id", 0}, {"error", error}}) + "\n";
    (void)!::write(conn, reply.data(), reply.size());
  }

  std::string screenshot_;
  // The serving thread's only.
  double pos_ = 0;
  std::chrono::steady_clock::time_point lastTick_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  ino_t ino_ = 0;
};

// ---- the real mpv, run for a video item ----

class RealMpv {
 public:
  ~RealMpv() { stop(); }

  // Plays file on a loop until stop(); another file replaces the one playing.
  void play(const std::string& file) {
    if (pid_ > 0 && file == file_) return;
    stop();
    const std::string ipc = std::string("--input-ipc-server=") + kMpvSocket;
    std::vector<std::string> args = {
        "mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--loop-file=inf", ipc, "--", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The stop signals are blocked in this process; mpv must start with them deliverable.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "mpv", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      record({{"event", "mpv-start"}, {"file", file}, {"error", std::strerror(rc)}});
      return;
    }
    pid_ = pid;
    file_ = file;
    record({{"event", "mpv-start"}, {"file", file}, {"mpvPid", static_cast<int>(pid)}});
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    record({{"event", "mpv-exit"}, {"mpvPid", static_cast<int>(pid_)}, {"status", status}});
    pid_ = 0;
    file_.clear();
  }

 private:
  pid_t pid_ = 0;
  std::string file_;
};

// ---- the playlist ----

std::string findPlaylistDir(const ordered_json& cfg) {
  if (auto it = cfg.find("playlistDir"); it != cfg.end() && it->is_string()) return it->get<std::string>();
  std::vector<std::string> candidates = {"/etc/orvella/playlist", "/tmp/orvella/playlist", "./playlist"};
  if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
    candidates.push_back(std::string(pw->pw_dir) + "/orvella/playlist");
  candidates.push_back(".");
  for (const auto& dir : candidates)
    if (orvella::fileExists(dir + "/playlist.json")) return dir;
  return candidates.front();
}

// What became of one report: the error text when it could not be delivered; its time; with
// awaitClose, whether the agent closed the connection (its sign that the report is stored).
struct Reported {
  std::optional<std::string> error;
  std::string playedAt;
  bool accepted = false;
};

// One report on the playback socket. With awaitClose it waits (at most 2 s) for the agent to close.
Reported report(const std::string& socketPath, const std::string& fileId, bool awaitClose) {
  Reported out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    out.error = "socket path too long";
    return out;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.error = std::strerror(errno);
    ::close(fd);
    return out;
  }
  ordered_json entry = ordered_json::object();
  entry["fileId"] = fileId;
  out.playedAt = orvella::formatRFC3339Nano(std::chrono::system_clock::now());
  entry["playedAt"] = out.playedAt;
  const std::string line = orvella::encodeJSON(entry) + "\n";
  const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  if (!sent) out.error = "short write";
  if (sent && awaitClose) {
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char c;
    out.accepted = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &c, 1, 0) == 0;
  }
  ::close(fd);
  return out;
}

// Waits for SIGTERM/SIGINT up to seconds; true when one arrived.
bool waitForStopSignal(double seconds, const sigset_t& set) {
  const auto ns = static_cast<long long>(std::max(0.0, seconds) * 1e9);
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ::sigtimedwait(&set, nullptr, &ts) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked first thing: every thread inherits the mask, and the main thread takes the signals
  // with sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const ordered_json cfg = settings();
  if (cfg.value("ignoreTerm", false)) {
    ::signal(SIGTERM, SIG_IGN);
    sigdelset(&stopSignals, SIGTERM);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string playbackSocket = envOr("ORVELLA_PLAYBACK_SOCKET");
  const std::string cmdSocket = envOr("ORVELLA_CMD_SOCKET");
  const bool playlistMode = std::getenv("ORVELLA_PLAYBACK_SOCKET") != nullptr;

  ordered_json env = ordered_json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    const std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("ORVELLA_") || name.starts_with("SDL_") || name == "XDG_RUNTIME_DIR" || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY")
      env[name] = std::string(entry.substr(std::min(entry.size(), name.size() + 1)));
  }
  record({{"event", "start"}, {"args", args}, {"mode", playlistMode ? "playlist" : "black"}, {"env", env}});
  if (auto it = cfg.find("stderr"); it != cfg.end() && it->is_string()) {
    const std::string text = it->get<std::string>();
    (void)!::write(2, text.data(), text.size());
  }

  std::atomic<bool> stop{false};
  std::thread commands;
  const int cmdFd = cmdSocket.empty() ? -1 : listenUnix(cmdSocket);
  const ino_t cmdIno = cmdFd >= 0 ? inodeOf(cmdSocket) : 0;
  if (cmdFd >= 0) {
    commands = std::thread([&] {
      serve(cmdFd, stop, [&](int conn) {
        readLines(conn, stop, [](int, const std::string& line) { record({{"event", "command"}, {"line", line}}); });
      });
    });
  } else if (!cmdSocket.empty()) {
    record({{"event", "command-listen-failed"}, {"error", std::strerror(errno)}});
  }

  const double itemSeconds = cfg.value("itemSeconds", 1.0);
  const bool awaitClose = cfg.value("awaitClose", false);
  const double exitAfter = cfg.value("exitAfter", -1.0);
  const auto begun = std::chrono::steady_clock::now();
  auto secondsLeft = [&] {
    if (exitAfter < 0) return 1e9;
    return exitAfter - std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  };
  MpvServer mpv(cfg.value("screenshot", std::string("color")));
  RealMpv realMpv;
  const bool useRealMpv = cfg.value("mpv", false);
  bool stopped = false;

  std::vector<ordered_json> items;
  std::string dir;
  if (playlistMode) {
    dir = findPlaylistDir(cfg);
    auto text = orvella::readFile(dir + "/playlist.json");
    auto doc = text ? orvella::parseJSON(*text) : orvella::Result<ordered_json>(tl::unexpected(text.error()));
    if (doc && doc->is_object() && doc->contains("items") && (*doc)["items"].is_array()) {
      for (const auto& item : (*doc)["items"]) items.push_back(item);
    } else {
      record({{"event", "playlist-unreadable"}, {"dir", dir}, {"error", doc ? "no items" : doc.error().text()}});
    }
  }

  while (!stopped && secondsLeft() > 0) {
    if (items.empty()) {
      stopped = waitForStopSignal(std::min(secondsLeft(), 0.5), stopSignals);
      continue;
    }
    for (const auto& item : items) {
      const std::string id = item.value("id", std::string());
      const std::string name = item.value("fileName", std::string());
      const bool video = item.value("type", std::string()) == "video";
      if (video && useRealMpv) {
        realMpv.play(dir + "/" + name);
      } else if (video) {
        mpv.start();
      } else {
        mpv.stop();
        realMpv.stop();
      }
      const bool reporting = control().value("report", true);
      const Reported sent = reporting ? report(playbackSocket, id, awaitClose) : Reported{"held back", "", false};
      ordered_json ev = {{"event", "played"},
                         {"fileId", id},
                         {"fileName", name},
                         {"present", orvella::fileExists(dir + "/" + name)},
                         {"reported", !sent.error}};
      if (sent.error) ev["error"] = *sent.error;
      if (awaitClose) {
        ev["playedAt"] = sent.playedAt;
        ev["accepted"] = sent.accepted;
      }
      record(std::move(ev));
      if ((stopped = waitForStopSignal(std::min(secondsLeft(), itemSeconds), stopSignals)) || secondsLeft() <= 0) break;
    }
  }

  mpv.stop();
  realMpv.stop();
  stop = true;
  if (commands.joinable()) commands.join();
  if (cmdFd >= 0) {
    ::close(cmdFd);
    unlinkIfOurs(cmdSocket, cmdIno);
  }
  const int code = stopped ? 0 : cfg.value("exitCode", 0);
  record({{"event", "exit"}, {"code", code}, {"bySignal", stopped}});
  return code;
}
