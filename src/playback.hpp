#pragma once
// Player processes: the Playback component (starting the slideshow player, supervising and
// stopping the players, what is playing), the gate that serialises player starts, and the pure
// rules around them: the slideshow player's environment, the console switch, the command socket.
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "black_screen.hpp"
#include "config_store.hpp"
#include "debug_log.hpp"
#include "interfaces.hpp"
#include "playlist_store.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ticker.hpp"
#include "support/timetext.hpp"

namespace orvella {

// Lets player starts run one at a time, the most recent request winning: a start that gets its
// turn after a later start was requested is skipped, because the later one will replace whatever
// it would show. Threading: any task may call enter(); the one that got true calls leave().
class StartGate {
 public:
  // Takes a ticket and waits for the turn. False when superseded by a later request or when ctx
  // ended while waiting; the caller then starts nothing and must not call leave().
  bool enter(const Context& ctx);
  void leave();
  // For the holder of the turn: a later start has been requested meanwhile, so starting a player
  // now would only have it stopped again at once.
  bool superseded();

 private:
  std::mutex mu_;  // guards busy_, latest_ and current_; never held while a start runs
  std::condition_variable_any cv_;
  bool busy_ = false;
  uint64_t latest_ = 0;
  uint64_t current_ = 0;  // ticket of the turn's holder
};

// Media process names, in the order they are stopped and looked up.
inline constexpr const char* kMediaProcessNames[] = {"kadrel", "vlc", "cvlc"};

// A player that ends on its own this soon after its start has most likely never played (a wrong
// option, a missing plug-in or file); that end is worth a log line whatever its status.
inline constexpr std::chrono::seconds kEarlyExitWindow{10};
// How many of its last standard error lines such an end puts in the log.
inline constexpr std::size_t kEarlyExitStderrLines = 20;

// Standard error of a player is captured, bounded to its latest part (a player may run for weeks,
// and its last words tell why it ended); standard output goes to the null device.
void capturePlayerStderr(ProcessOptions& opts);

// The last n lines of text; the line feed that ends the text does not open another line.
std::string lastLines(std::string_view text, std::size_t n);

// The log lines for a player `name` that ended `ran` after its start with outcome r, when the
// agent did not stop it: none when it ran kEarlyExitWindow or longer; else
// "⚠️ NAME <duration> nach dem Start beendet: <status>" ("exit status 0" for a clean exit) and,
// with withStderr and something on its standard error, "NAME stderr (letzte Zeilen):" and the
// last kEarlyExitStderrLines of them.
std::vector<std::string> earlyExitLog(std::string_view name, Clock::duration ran, const ProcessResult& r,
                                      bool withStderr);

// Starts a player that the agent does not record (the video player, stopped only by name) with
// its standard error captured, and collects it on loop, which logs its end by earlyExitLog when no
// media stop began since the start. Fails with the start's error.
Status startDetachedPlayer(boost::asio::io_context& loop, ProcessOptions opts, std::string name);

// ---- player liveness ----
//
// A slideshow player whose process lives may still be hung: a wedged decoder, a player stuck on a
// file. Its signs of life are its proof-of-play reports (one per item it shows) and, while a video
// plays, the position of its mpv. These rules judge them; the Playback component samples and acts.

// How a playlist's player is watched: an image playlist by its reports; a video or mixed playlist
// by its mpv's position, and by its reports against a limit that covers the current file.
enum class WatchKind { None, Reports, Video };
WatchKind watchKindOf(const std::string& playlistType);

// Between two samples of the mpv position.
inline constexpr std::chrono::seconds kLivenessPeriod{5};
// A position that has not moved for this long while mpv is neither paused nor idle is a frozen video.
inline constexpr std::chrono::seconds kFrozenVideoLimit{20};
// The samples are a ticker's, one period apart from the tick they were due at, but each is taken
// when its step begins, which a loaded machine delays by a second or more: so the limit counts
// samples, the first still one and kFrozenVideoLimit / kLivenessPeriod after it, and the time
// only guards against samples that came close together.
inline constexpr int kFrozenVideoSamples = static_cast<int>(kFrozenVideoLimit / kLivenessPeriod) + 1;
// The shortest report silence that counts as a hang.
inline constexpr std::chrono::seconds kMinReportSilence{60};
// What a video's report limit allows beyond the current file's duration.
inline constexpr std::chrono::seconds kVideoReportMargin{60};
// Restarts for a hang within any hour; the k-th one within the hour waits k-1 steps after the one
// before it.
inline constexpr int kMaxHangRestartsPerHour = 3;
inline constexpr std::chrono::seconds kHangRestartPauseStep{30};

// The report silence after which an image player counts as hung: max(3 x duration, 60 s).
Clock::duration imageReportLimit(int32_t durationSeconds);

// The liveness state of the slideshow player, fed with what is seen of it, and the restart budget.
// Pure: no clock, no I/O; the caller passes the time of every observation.
class PlayerLiveness {
 public:
  // A player was started at now for a playlist of that kind and "duration" seconds: its watch
  // starts afresh (the restart budget stays).
  void playerStarted(Clock::time_point now, WatchKind kind, int32_t durationSeconds);
  // No player to watch from now on (stopped, or the black screen).
  void playerGone();
  void playerReported(Clock::time_point now, SysTime wallNow);
  // One look at the player's mpv (video and mixed playlists).
  void mpvSampled(Clock::time_point now, const MpvProperties& mpv);
  // Why the player counts as hung at now, or nullopt. reportsHeard: the playback socket takes
  // reports (without it no silence counts).
  std::optional<std::string> hung(Clock::time_point now, bool reportsHeard) const;
  // Whether the budget allows a restart at now: fewer than kMaxHangRestartsPerHour within the last
  // hour, and the growing pause after the last one over.
  bool restartAllowed(Clock::time_point now) const;
  void restarted(Clock::time_point now, std::string reason);
  // True once per watched player: the first time a hang finds the budget spent.
  bool takeGiveUpNotice();

  int restartsWithinHour(Clock::time_point now) const;
  const std::string& lastReason() const { return lastReason_; }
  std::optional<SysTime> lastReportAt() const { return lastReportWall_; }

 private:
  WatchKind kind_ = WatchKind::None;
  Clock::time_point since_{};  // the player's start, or its last report when later
  Clock::duration imageLimit_{};
  std::optional<SysTime> lastReportWall_;
  // Video: the duration of the file mpv last showed, and where its position last moved.
  std::optional<double> fileDuration_;
  std::optional<double> lastPos_;
  // The first sample that found the position where the one before it left it (or found mpv
  // silent); reset by every sample that sees it move, and while mpv is paused or idle.
  std::optional<Clock::time_point> stillSince_;
  int stillSamples_ = 0;         // samples since stillSince_, that one included
  bool stillIsSilence_ = false;  // the samples since stillSince_ got no answer at all
  // mpv plays a file whose duration it does not tell (a stream): its reports are not judged.
  bool durationUnknown_ = false;
  std::vector<Clock::time_point> restarts_;  // within the last hour, oldest first
  std::string lastReason_;
  bool gaveUpNoticed_ = false;
};

// Playback and media supervision. Owns: the slideshow player it started last (PID, playlist type,
// process handle) and the start gate. Uses: the configuration store, the debug log, the shutdown
// flag. It is handed the playlist to show and knows nothing of its synchronisation. The players'
// exits are waited for on the loop; starts and stops run in the callers' tasks.
class Playback final : public MediaControl, public PlayerControl, public PlayerReportSink {
 public:
  Playback(boost::asio::io_context& loop, const ConfigStore& config, const DebugLog& debug,
           const ShutdownFlag& shutdown, const Paths& paths, Context rootCtx);
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Player starts; overlapping starts are serialised and the latest request wins.
  void playList(const Context& ctx, const LocalPlaylist& playlist, const std::string& file) override;
  void playImageList(const LocalPlaylist& playlist);
  void showBlackScreen(const Context& ctx);
  // Ends the slideshow and video players: the recorded player first, then by name.
  void stopAllMedia(const Context& ctx) override;
  std::string getListPlaying() override;
  int getKadrelPID() const;

  // Records child as the running slideshow player showing a playlist of type ("" for the black
  // screen); the supervision stops it through this handle.
  void recordPlayer(std::shared_ptr<ChildProcess> child, const std::string& type);

  bool showsPlaylist(const LocalPlaylist& playlist) override;

  // Liveness: the reports arrive from proof of play; the watch samples every kLivenessPeriod on a
  // timer of the loop (each step in a task) until ctx ends, and restarts a hung player through the
  // normal start (which stops the old one first). reportsHeard tells whether the playback socket
  // takes reports at all. One watch per Playback.
  void playerReported() override;
  PlayerHealth playerHealth() override;
  std::shared_ptr<Ticker> startLivenessWatch(const Context& ctx, std::function<bool()> reportsHeard);
  // One step of the watch at now (for the ticker, and tests standing in for it).
  void checkLiveness(Clock::time_point now, bool reportsHeard);

 private:
  enum class PlayerMode { Playlist, BlackScreen };
  // Starts the slideshow player and records it. Called with the start gate held.
  void startPlayer(PlayerMode mode, const LocalPlaylist* playlist);

  boost::asio::io_context& loop_;
  const ConfigStore& config_;
  const DebugLog& debug_;
  const ShutdownFlag& shutdown_;
  const Paths& paths_;
  const Context rootCtx_;

  std::mutex mpvPIDMutex_;  // guards mpvPID_, currentPlaylistType_ and player_; held only to read or swap them
  int32_t mpvPID_ = 0;
  std::string currentPlaylistType_;  // empty for the black screen
  // The process behind mpvPID_: signals go through it, so they can never reach a later process
  // that reused the number.
  std::shared_ptr<ChildProcess> player_;
  // The playlist the recorded player was started for (none for the black screen).
  std::optional<LocalPlaylist> shownPlaylist_;

  // guards liveness_: held only to feed or read it, never while sampling, stopping or starting
  mutable std::mutex livenessMutex_;
  PlayerLiveness liveness_;

  StartGate starts_;  // player starts
};

// The slideshow player's environment from the given inherited one: display variables of the
// agent dropped, KMS/DRM driver settings added, then extra; each name kept once, its last entry
// winning. uid chooses the "/run/user" directory.
std::vector<std::string> buildKadrelEnv(const std::vector<std::string>& inherited, const Paths& paths, uid_t uid,
                                        int displayOutput, bool testMode, const std::vector<std::string>& extra);
// The same from the agent's own environment and user id.
std::vector<std::string> getEnvForKadrel(const Paths& paths, int displayOutput, bool testMode,
                                         const std::vector<std::string>& extra);
// One entry per variable name, each at the place of its last entry, which wins.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// Switches the first console device that accepts it to graphics mode. Silent on every failure.
void blankConsole(const Paths& paths);

// Returns once no process named exactly "kadrel" exists, or after limit.
void waitForNoKadrel(std::chrono::milliseconds limit);

// What getListPlaying answers, from what it can find out, asked in this order and only as far as
// needed: the recorded player (pid > 0 and alive), a "kadrel" found by command line, the video
// player's control port. debug receives the debug line of the path taken.
std::string decideListPlaying(int32_t recordedPID, const std::function<bool()>& recordedAlive,
                              const std::string& recordedType, const std::function<int()>& findKadrelPID,
                              const std::function<bool()>& videoPortAnswers,
                              const std::function<void(const std::string&)>& debug);

// First PID in the output of `pgrep -f kadrel`, 0 when none.
int parseFirstPID(std::string_view pgrepOutput);

// True when a TCP connection to localhost:port opens within limit.
bool tcpPortAnswers(int port, std::chrono::milliseconds limit);

// Writes {"command":NAME} and a line feed to the slideshow player's command socket in one write.
// Fails with the connection error when the player is not running or the socket is unreachable.
Status sendSlideshowCommand(const Paths& paths, const std::string& name);

}  // namespace orvella
