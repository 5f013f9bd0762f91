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

#include "config_store.hpp"
#include "debug_log.hpp"
#include "interfaces.hpp"
#include "playlist_store.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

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

// Playback and media supervision. Owns: the slideshow player it started last (PID, playlist type,
// process handle) and the start gate. Uses: the configuration store, the debug log, the shutdown
// flag. It is handed the playlist to show and knows nothing of its synchronisation. The players'
// exits are waited for on the loop; starts and stops run in the callers' tasks.
class Playback final : public MediaControl, public PlayerControl {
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

 private:
  enum class PlayerMode { Playlist, BlackScreen };
  // Starts the slideshow player and records it. Called with the start gate held.
  void startPlayer(PlayerMode mode, const std::string& type);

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
