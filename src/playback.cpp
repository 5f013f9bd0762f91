// Starting, supervising and stopping the player processes.
#include "playback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "support/fileutil.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/timetext.hpp"
#include "support/valuetext.hpp"

extern char** environ;

namespace orvella {

using namespace std::chrono_literals;

namespace {

// Runs a process tool ("pkill", "pgrep") to completion; true when it exited with status 0. Never
// tied to the caller's context: these run also after the caller was cancelled.
ProcessResult runTool(std::vector<std::string> argv, ProcessOptions::Output output = ProcessOptions::Output::Discard) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.output = output;
  opts.maxOutputBytes = 64 * 1024;
  return runProcess(opts, Context::withTimeout(Context::background(), 10s));
}

bool processNamed(const char* name) { return !runTool({"pgrep", "-x", name}).error; }

std::string envListText(const std::vector<std::string>& env) {
  std::string out = "[";
  for (size_t i = 0; i < env.size(); ++i) {
    if (i) out += ' ';
    out += env[i];
  }
  return out + "]";
}

// Player stderr kept for the log after it ends; a player that runs for weeks must not grow the
// agent without bound.
constexpr size_t kPlayerStderrLimit = 64 * 1024;

// Counts the media stops begun in this process. A player that ends while the count has moved since
// its start may have been ended by that stop (by its handle or by name), so its end says nothing
// about the player itself.
std::atomic<uint64_t> mediaStopsBegun{0};

void logAll(const std::vector<std::string>& lines) {
  for (const auto& line : lines) logLine(line);
}

// Holds the start gate for the rest of the scope.
class StartTurn {
 public:
  explicit StartTurn(StartGate& gate) : gate_(gate) {}
  ~StartTurn() { gate_.leave(); }
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;

 private:
  StartGate& gate_;
};

}  // namespace

// ---- start gate ----

bool StartGate::enter(const Context& ctx) {
  std::unique_lock lk(mu_);
  const uint64_t mine = ++latest_;
  if (!ctx.wait(cv_, lk, [&] { return !busy_; })) return false;
  if (mine != latest_) return false;
  busy_ = true;
  current_ = mine;
  return true;
}

bool StartGate::superseded() {
  std::lock_guard lk(mu_);
  return latest_ != current_;
}

void StartGate::leave() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

// ---- environment and console ----

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view entry = env[i];
    last[entry.substr(0, entry.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view entry = env[i];
    if (last[entry.substr(0, entry.find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> buildKadrelEnv(const std::vector<std::string>& inherited, const Paths& paths, uid_t uid,
                                        int displayOutput, bool testMode, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::optional<std::string> xdg;
  // The agent's environment has one value per name, the first one: a later entry of a name that
  // a broken environment block repeats is not part of it.
  std::set<std::string_view> seen;
  for (const auto& entry : inherited) {
    if (!seen.insert(std::string_view(entry).substr(0, entry.find('='))).second) continue;
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("SDL_VIDEODRIVER="))
      continue;
    if (!xdg && entry.starts_with("XDG_RUNTIME_DIR=")) xdg = entry.substr(std::strlen("XDG_RUNTIME_DIR="));
    env.push_back(entry);
  }

  if (xdg && !xdg->empty() && isDirectory(*xdg)) {
    env.push_back("SDL_VIDEODRIVER=KMSDRM");
    env.insert(env.end(), extra.begin(), extra.end());
    return dedupEnv(env);
  }

  std::string runtimeDir;
  if (const std::string userDir = fmt::format("{}/{}", paths.runUserDir, uid); isDirectory(userDir)) {
    runtimeDir = userDir;
  } else if (xdg && !xdg->empty()) {
    runtimeDir = *xdg;
  } else if (ensureOwnDirectory(paths.fallbackRuntimeDir, 0700)) {
    runtimeDir = paths.fallbackRuntimeDir;
  }
  if (!runtimeDir.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  env.push_back("SDL_VIDEODRIVER=KMSDRM");
  if (fileExists(paths.drmCard)) env.push_back("SDL_VIDEO_KMSDRM_DEVICE=" + paths.drmCard);
  if (displayOutput > 0) env.push_back(fmt::format("SDL_VIDEO_FULLSCREEN_DISPLAY={}", displayOutput));
  if (testMode) env.push_back("ORVELLA_TESTMODE=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return dedupEnv(env);
}

std::vector<std::string> getEnvForKadrel(const Paths& paths, int displayOutput, bool testMode,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  return buildKadrelEnv(inherited, paths, ::getuid(), displayOutput, testMode, extra);
}

void blankConsole(const Paths& paths) {
  for (const std::string* dev : {&paths.tty0, &paths.tty, &paths.console}) {
    // O_NOCTTY: the console must never become the agent's controlling terminal.
    const int fd = ::open(dev->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    const int rc = ::ioctl(fd, KDSETMODE, KD_GRAPHICS);
    ::close(fd);
    if (rc == 0) return;
  }
}

// ---- supervision ----

void waitForNoKadrel(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!processNamed("kadrel")) return;
    std::this_thread::sleep_for(200ms);
  }
}

int parseFirstPID(std::string_view out) {
  const auto first = out.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return 0;
  out.remove_prefix(first);
  std::string_view line = out.substr(0, out.find('\n'));
  size_t i = 0;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  long long value = 0;
  size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && value < 1'000'000'000'000LL; ++i, ++digits)
    value = value * 10 + (line[i] - '0');
  if (digits == 0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(negative ? -value : value);
}

bool tcpPortAnswers(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

std::string decideListPlaying(int32_t recordedPID, const std::function<bool()>& recordedAlive,
                              const std::string& recordedType, const std::function<int()>& findKadrelPID,
                              const std::function<bool()>& videoPortAnswers,
                              const std::function<void(const std::string&)>& debug) {
  const std::string type = recordedType.empty() ? "image" : recordedType;
  if (recordedPID > 0 && recordedAlive()) {
    debug(fmt::format("getListPlaying: pid={}, type={}", recordedPID, type));
    return type;
  }
  if (findKadrelPID() < 1) {
    if (videoPortAnswers()) {
      debug("getListPlaying: VLC läuft (video)");
      return "video";
    }
    debug("getListPlaying: weder kadrel noch VLC laufen");
    return "";
  }
  debug(fmt::format("getListPlaying (pgrep): type={}", type));
  return type;
}

int Playback::getKadrelPID() const {
  const ProcessResult r = runTool({"pgrep", "-f", "kadrel"}, ProcessOptions::Output::Separate);
  if (r.error) return 0;
  return parseFirstPID(r.out);
}

std::string Playback::getListPlaying() {
  int32_t pid = 0;
  std::string type;
  std::shared_ptr<ChildProcess> player;
  {
    std::lock_guard lk(mpvPIDMutex_);
    pid = mpvPID_;
    type = currentPlaylistType_;
    player = player_;
  }
  return decideListPlaying(
      pid, [&] { return player ? player->signal(0).has_value() : signalProcess(pid, 0).has_value(); }, type,
      [this] { return getKadrelPID(); }, [this] { return tcpPortAnswers(paths_.vlcControlPort, 500ms); },
      [this](const std::string& line) { debug_.debugLogf("{}", line); });
}

void Playback::stopAllMedia(const Context& ctx) {
  mediaStopsBegun.fetch_add(1);
  logLine("🛑 Beende alle Medien-Prozesse...");
  debug_.debugLogf("stopAllMedia: shuttingDown={}", goBool(shutdown_.isShuttingDown()));

  int32_t pid = 0;
  std::shared_ptr<ChildProcess> player;
  {
    std::lock_guard lk(mpvPIDMutex_);
    pid = mpvPID_;
    player = std::move(player_);
    mpvPID_ = 0;
    currentPlaylistType_.clear();
    player_.reset();
    shownPlaylist_.reset();
  }
  {
    std::lock_guard lk(livenessMutex_);
    liveness_.playerGone();
  }

  if (pid > 0) {
    // Signals go through the process handle: after the player is gone they fail harmlessly
    // instead of reaching a process that reused its number.
    auto send = [&](int sig) { (void)(player ? player->signal(sig) : signalProcess(pid, sig)); };
    send(SIGTERM);
    // The whole grace period, also when the player itself is gone sooner: what it started (the
    // video player behind the mpv socket) gets the same time to close before the stop by name.
    if (!ctx.sleepFor(2s)) logLine("kadrel SIGTERM abgebrochen (Shutdown)");
    // The player leads a process group of its own; what it started there (its video player) would
    // outlive a SIGKILL to the player alone and hold the screen, the sockets and its stderr pipe.
    // Once the player has been collected its group is out of reach: it ended on the SIGTERM and
    // had the grace period to close what it started. The player itself gets its SIGKILL also
    // when it has left its group.
    if (player) (void)player->signalGroup(SIGKILL);
    send(SIGKILL);
    logf("✅ kadrel PID {} beendet", pid);
  }

  for (const char* name : kMediaProcessNames) (void)runTool({"pkill", "-TERM", name});

  const auto deadline = Clock::now() + 3s;
  auto nextTick = Clock::now() + 500ms;
  for (;;) {
    const auto wake = std::min(nextTick, deadline);
    if (!ctx.sleepFor(wake - Clock::now())) {
      logLine("⏹ stopAllMedia abgebrochen (Shutdown)");
      return;
    }
    if (Clock::now() >= deadline) {
      logLine("⚠️ stopAllMedia Timeout: einige Prozesse laufen noch");
      for (const char* name : kMediaProcessNames) (void)runTool({"pkill", "-9", name});
      return;
    }
    bool any = false;
    for (const char* name : kMediaProcessNames) any = processNamed(name) || any;
    if (!any) {
      logLine("✅ Alle Medien-Prozesse beendet");
      return;
    }
    nextTick += 500ms;
  }
}

// ---- player liveness ----

WatchKind watchKindOf(const std::string& playlistType) {
  if (playlistType == "image") return WatchKind::Reports;
  if (playlistType == "video" || playlistType == "mixed") return WatchKind::Video;
  return WatchKind::None;
}

Clock::duration imageReportLimit(int32_t durationSeconds) {
  const Clock::duration three = std::chrono::seconds(3 * static_cast<int64_t>(std::max<int32_t>(durationSeconds, 0)));
  return std::max<Clock::duration>(three, kMinReportSilence);
}

void PlayerLiveness::playerStarted(Clock::time_point now, WatchKind kind, int32_t durationSeconds) {
  kind_ = kind;
  since_ = now;
  imageLimit_ = imageReportLimit(durationSeconds);
  fileDuration_.reset();
  lastPos_.reset();
  stillSince_.reset();
  stillIsSilence_ = false;
  durationUnknown_ = false;
  gaveUpNoticed_ = false;
}

void PlayerLiveness::playerGone() { kind_ = WatchKind::None; }

void PlayerLiveness::playerReported(Clock::time_point now, SysTime wallNow) {
  lastReportWall_ = wallNow;
  since_ = std::max(since_, now);
}

void PlayerLiveness::mpvSampled(Clock::time_point now, const MpvProperties& mpv) {
  if (kind_ != WatchKind::Video) return;
  auto still = [&](bool silent) {
    if (!stillSince_) {
      stillSince_ = now;
      stillSamples_ = 0;
      stillIsSilence_ = silent;
    }
    ++stillSamples_;
    stillIsSilence_ = stillIsSilence_ && silent;
  };
  switch (mpv.reach) {
    case MpvProperties::Reach::NoSocket:
      // No mpv: no video shows (an image item of a mixed playlist, the step between two files).
      fileDuration_.reset();
      lastPos_.reset();
      stillSince_.reset();
      durationUnknown_ = false;
      return;
    case MpvProperties::Reach::NoAnswer:
      still(true);
      return;
    case MpvProperties::Reach::Answered:
      break;
  }
  fileDuration_ = mpv.duration;
  durationUnknown_ = !mpv.idle && mpv.timePos && !mpv.duration;
  if (mpv.idle || mpv.paused || !mpv.timePos) {
    // Nothing that should move: no file, a pause, a file still opening.
    stillSince_.reset();
    lastPos_ = mpv.timePos;
    return;
  }
  // Any change counts, backwards too: a file that loops or was sought is alive.
  if (!lastPos_ || *mpv.timePos != *lastPos_) {
    lastPos_ = mpv.timePos;
    stillSince_.reset();
    return;
  }
  still(false);
}

std::optional<std::string> PlayerLiveness::hung(Clock::time_point now, bool reportsHeard) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (kind_ == WatchKind::None) return std::nullopt;
  if (kind_ == WatchKind::Video && stillSince_ && stillSamples_ >= kFrozenVideoSamples &&
      now - *stillSince_ >= kFrozenVideoLimit - kLivenessPeriod) {
    const int64_t s = duration_cast<seconds>(now - *stillSince_).count() + kLivenessPeriod.count();
    if (stillIsSilence_) return fmt::format("mpv antwortet seit {} s nicht (Video eingefroren)", s);
    return fmt::format("Video eingefroren: mpv time-pos seit {} s unverändert", s);
  }
  if (!reportsHeard || (kind_ == WatchKind::Video && durationUnknown_)) return std::nullopt;
  Clock::duration limit = imageLimit_;
  if (kind_ == WatchKind::Video && fileDuration_) {
    const auto file = duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(*fileDuration_, 0.0)));
    limit = std::max(limit, file + kVideoReportMargin);
  }
  if (now - since_ < limit) return std::nullopt;
  return fmt::format("seit {} s keine Wiedergabe-Meldung (Grenze {} s)", duration_cast<seconds>(now - since_).count(),
                     duration_cast<seconds>(limit).count());
}

int PlayerLiveness::restartsWithinHour(Clock::time_point now) const {
  return static_cast<int>(
      std::count_if(restarts_.begin(), restarts_.end(), [&](Clock::time_point t) { return now - t < 1h; }));
}

bool PlayerLiveness::restartAllowed(Clock::time_point now) const {
  const int n = restartsWithinHour(now);
  if (n >= kMaxHangRestartsPerHour) return false;
  return n == 0 || now - restarts_.back() >= n * kHangRestartPauseStep;
}

void PlayerLiveness::restarted(Clock::time_point now, std::string reason) {
  std::erase_if(restarts_, [&](Clock::time_point t) { return now - t >= 1h; });
  restarts_.push_back(now);
  lastReason_ = std::move(reason);
}

bool PlayerLiveness::takeGiveUpNotice() { return !std::exchange(gaveUpNoticed_, true); }

// ---- playback ----

Playback::Playback(boost::asio::io_context& loop, const ConfigStore& config, const DebugLog& debug,
                   const ShutdownFlag& shutdown, const Paths& paths, Context rootCtx)
    : loop_(loop),
      config_(config),
      debug_(debug),
      shutdown_(shutdown),
      paths_(paths),
      rootCtx_(std::move(rootCtx)) {}

void Playback::startPlayer(PlayerMode mode, const LocalPlaylist* playlist) {
  const std::string type = playlist ? playlist->Type : "";
  const auto cfg = config_.config();
  const Paths& paths = paths_;
  std::vector<std::string> extra;
  if (mode == PlayerMode::Playlist) extra.push_back("ORVELLA_PLAYBACK_SOCKET=" + paths.playbackSocket);
  extra.push_back("ORVELLA_CMD_SOCKET=" + paths.slideshowCmdSocket);

  ProcessOptions opts;
  opts.argv = {"kadrel", "-display", std::to_string(cfg->Display)};
  opts.env = getEnvForKadrel(paths, cfg->DisplayOutput, cfg->TestMode, extra);
  capturePlayerStderr(opts);
  opts.newProcessGroup = true;
  const uint64_t stopsBefore = mediaStopsBegun.load();
  auto started = startProcess(opts);
  const auto startedAt = Clock::now();
  if (!started) {
    if (mode == PlayerMode::Playlist) {
      logf("❌ kadrel Start fehlgeschlagen: {}", started.error().text());
      debug_.debugLogf("kadrel Start fehlgeschlagen: {}", started.error().text());
    } else {
      logf("⚠️  kadrel Start fehlgeschlagen: {}", started.error().text());
    }
    return;
  }
  std::shared_ptr<ChildProcess> child = std::move(*started);
  const int pid = child->pid();
  recordPlayer(child, mode == PlayerMode::Playlist ? type : "");
  {
    std::lock_guard lk(mpvPIDMutex_);
    if (player_ == child && mode == PlayerMode::Playlist && playlist) shownPlaylist_ = *playlist;
  }
  {
    std::lock_guard lk(livenessMutex_);
    if (mode == PlayerMode::Playlist && playlist) {
      liveness_.playerStarted(startedAt, watchKindOf(type), playlist->Duration);
    } else {
      liveness_.playerGone();
    }
  }
  // Shutdown sets its flag before it stops the recorded player. A start that passed its flag check
  // just before that is either recorded in time for the stop or sees the flag here.
  if (shutdown_.isShuttingDown()) {
    mediaStopsBegun.fetch_add(1);
    (void)child->signal(SIGKILL);
    std::lock_guard lk(mpvPIDMutex_);
    if (player_ == child) {
      mpvPID_ = 0;
      currentPlaylistType_.clear();
      player_.reset();
      shownPlaylist_.reset();
    }
  } else if (mode == PlayerMode::Playlist) {
    logf("✅ kadrel läuft (PID {}, Typ: {})", pid, type);
    debug_.debugLogf("kadrel gestartet: pid={}, type={}, env={}", pid, type, envListText(*opts.env));
  } else {
    logf("✅ Schwarzer Bildschirm aktiv (kadrel PID {})", pid);
    debug_.debugLogf("showBlackScreen: kadrel gestartet, pid={}", pid);
  }

  // The loop collects the player when it ends and reads its standard error meanwhile.
  child->asyncWait(loop_, [mode, stopsBefore, startedAt](const ProcessResult& result) {
    // Its standard error follows below in any case, whole.
    if (mediaStopsBegun.load() == stopsBefore) logAll(earlyExitLog("kadrel", Clock::now() - startedAt, result, false));
    if (result.error) {
      if (mode == PlayerMode::Playlist) {
        logf("⚠️ kadrel beendet mit Fehler: {}", result.error->text());
      } else {
        logf("⚠️  kadrel beendet: {}", result.error->text());
      }
    }
    if (!result.err.empty()) logf("kadrel stderr:\n{}", result.err);
  });
}

void Playback::recordPlayer(std::shared_ptr<ChildProcess> child, const std::string& type) {
  std::lock_guard lk(mpvPIDMutex_);
  mpvPID_ = child ? child->pid() : 0;
  currentPlaylistType_ = type;
  player_ = std::move(child);
  shownPlaylist_.reset();
}

bool Playback::showsPlaylist(const LocalPlaylist& playlist) {
  std::shared_ptr<ChildProcess> player;
  {
    std::lock_guard lk(mpvPIDMutex_);
    if (!shownPlaylist_ || !(*shownPlaylist_ == playlist)) return false;
    player = player_;
  }
  return player && player->signal(0).has_value();
}

void Playback::playerReported() {
  std::lock_guard lk(livenessMutex_);
  liveness_.playerReported(Clock::now(), std::chrono::system_clock::now());
}

PlayerHealth Playback::playerHealth() {
  std::lock_guard lk(livenessMutex_);
  PlayerHealth h;
  h.restartsLastHour = liveness_.restartsWithinHour(Clock::now());
  h.lastReason = liveness_.lastReason();
  h.lastReportAt = liveness_.lastReportAt();
  return h;
}

std::shared_ptr<Ticker> Playback::startLivenessWatch(const Context& ctx, std::function<bool()> reportsHeard) {
  return Ticker::start(loop_, ctx, "player-liveness", kLivenessPeriod, kLivenessPeriod,
                       [this, reportsHeard = std::move(reportsHeard)](Clock::time_point) {
                         if (shutdown_.isShuttingDown()) return false;
                         checkLiveness(Clock::now(), reportsHeard ? reportsHeard() : true);
                         return true;
                       });
}

void Playback::checkLiveness(Clock::time_point now, bool reportsHeard) {
  std::shared_ptr<ChildProcess> player;
  std::optional<LocalPlaylist> shown;
  {
    std::lock_guard lk(mpvPIDMutex_);
    player = player_;
    shown = shownPlaylist_;
  }
  // Only a living player of a playlist is watched: one that ended is logged by its collection,
  // and the black screen has nothing to show.
  if (!player || !shown || !player->signal(0)) return;
  const WatchKind kind = watchKindOf(shown->Type);
  if (kind == WatchKind::None) return;
  // Asked before the lock: a hung mpv keeps the question waiting for its whole limit.
  std::optional<MpvProperties> mpv;
  if (kind == WatchKind::Video) mpv = queryMpvProperties(paths_.mpvSocket);

  {
    // A start meanwhile has replaced the player: its watch began afresh.
    std::lock_guard lk(mpvPIDMutex_);
    if (player_ != player) return;
  }

  std::optional<std::string> reason;
  int restarts = 0;
  bool giveUp = false;
  {
    std::lock_guard lk(livenessMutex_);
    if (mpv) liveness_.mpvSampled(now, *mpv);
    reason = liveness_.hung(now, reportsHeard);
    if (!reason) return;
    if (liveness_.restartAllowed(now)) {
      liveness_.restarted(now, *reason);
      restarts = liveness_.restartsWithinHour(now);
    } else {
      giveUp = liveness_.restartsWithinHour(now) >= kMaxHangRestartsPerHour && liveness_.takeGiveUpNotice();
    }
  }
  if (giveUp) {
    logf("⚠️ kadrel hängt (PID {}): {} – schon {} Neustarts in der letzten Stunde, kein weiterer", player->pid(),
         *reason, kMaxHangRestartsPerHour);
    return;
  }
  if (restarts == 0) return;
  logf("⚠️ kadrel hängt (PID {}): {} – starte Playlist neu ({}/{} in der letzten Stunde)", player->pid(),
       *reason, restarts, kMaxHangRestartsPerHour);
  playImageList(*shown);
}

void Playback::playList(const Context& ctx, const LocalPlaylist& playlist, const std::string& file) {
  if (!playlist.Items.empty()) {
    logf("▶️  Starte Playlist (Typ: {}, {} Items)...", playlist.Type, playlist.Items.size());
    debug_.debugLogf("playList: file={}, type={}, items={}", file, playlist.Type, playlist.Items.size());
    playImageList(playlist);
  } else {
    logLine("⚠️  Playlist ist leer - zeige schwarzen Bildschirm");
    showBlackScreen(ctx);
  }
}

void Playback::playImageList(const LocalPlaylist& playlist) {
  if (shutdown_.isShuttingDown()) return;
  logLine("🖼️  Starte Bild-Playlist (kadrel)");
  debug_.debugLogf("playImageList: display={}, items={}", config_.config()->Display, playlist.Items.size());
  if (!starts_.enter(rootCtx_)) {
    debug_.debugLogf("playImageList: übersprungen, ein neuerer Start folgt");
    return;
  }
  StartTurn turn(starts_);

  {
    const Context stopCtx = Context::withTimeout(rootCtx_, 5s);
    stopAllMedia(stopCtx);
  }
  waitForNoKadrel(1s);
  blankConsole(paths_);
  // The player drives the display through KMS/DRM itself, and only one process can hold it at a
  // time. The wait above gives up after 1 s and sees only a process named "kadrel", so the old
  // player, or a video player killed at the end of stopAllMedia, may still be exiting and holding
  // the display; a player started now could fail to take it. The fixed pause gives the old one
  // that time. A later start or a shutdown that comes during it wins: both are checked after it.
  rootCtx_.sleepFor(3s);
  if (shutdown_.isShuttingDown() || starts_.superseded()) return;
  startPlayer(PlayerMode::Playlist, &playlist);
}

void Playback::showBlackScreen(const Context& ctx) {
  logLine("⬛ Zeige schwarzen Bildschirm...");
  debug_.debugLogf("showBlackScreen: display={}", config_.config()->Display);
  if (!starts_.enter(ctx)) {
    debug_.debugLogf("showBlackScreen: übersprungen, ein neuerer Start folgt");
    return;
  }
  StartTurn turn(starts_);

  stopAllMedia(ctx);
  (void)runTool({"pkill", "-9", "kadrel"});
  waitForNoKadrel(1s);
  blankConsole(paths_);
  // The same pause as before a playlist start, for the same reason (the old player letting go of
  // the display); shorter, since the "pkill -9" above has killed every slideshow player outright
  // instead of asking it to end.
  ctx.sleepFor(2s);
  if (shutdown_.isShuttingDown() || starts_.superseded()) return;
  startPlayer(PlayerMode::BlackScreen, nullptr);
}

// ---- early player exits ----

void capturePlayerStderr(ProcessOptions& opts) {
  opts.output = ProcessOptions::Output::StderrOnly;
  opts.maxOutputBytes = kPlayerStderrLimit;
  opts.keepTail = true;
}

std::string lastLines(std::string_view text, std::size_t n) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (n == 0 || text.empty()) return "";
  std::size_t begin = text.size();
  for (std::size_t lines = 0; begin > 0; --begin) {
    if (text[begin - 1] == '\n' && ++lines == n) break;
  }
  return std::string(text.substr(begin));
}

std::vector<std::string> earlyExitLog(std::string_view name, Clock::duration ran, const ProcessResult& r,
                                      bool withStderr) {
  if (ran >= kEarlyExitWindow) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(ran, Clock::duration::zero()));
  std::vector<std::string> lines;
  lines.push_back(fmt::format("⚠️ {} {} nach dem Start beendet: {}", name, goDuration(ms),
                              r.error ? r.error->text() : "exit status 0"));
  if (withStderr) {
    if (std::string tail = lastLines(r.err, kEarlyExitStderrLines); !tail.empty()) {
      lines.push_back(fmt::format("{} stderr (letzte Zeilen):\n{}", name, tail));
    }
  }
  return lines;
}

Status startDetachedPlayer(boost::asio::io_context& loop, ProcessOptions opts, std::string name) {
  capturePlayerStderr(opts);
  const uint64_t stopsBefore = mediaStopsBegun.load();
  auto child = startProcess(opts);
  if (!child) return tl::unexpected(child.error());
  const auto startedAt = Clock::now();
  (*child)->asyncWait(loop, [name = std::move(name), startedAt, stopsBefore](const ProcessResult& r) {
    if (mediaStopsBegun.load() == stopsBefore) logAll(earlyExitLog(name, Clock::now() - startedAt, r, true));
  });
  return ok();
}

// ---- command socket ----

Status sendSlideshowCommand(const Paths& paths, const std::string& name) {
  const std::string& path = paths.slideshowCmdSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("dial unix " + path, Error("invalid argument"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("dial unix " + path + ": socket", errnoError(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("dial unix " + path + ": connect", errnoError(err));
  }
  const std::string line = encodeJSON(ordered_json{{"command", name}}) + "\n";
  ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail("write unix ->" + path, errnoError(err));
  if (static_cast<size_t>(n) != line.size()) return fail("short write");
  return ok();
}

}  // namespace orvella
