#pragma once
// The black-screen watchdog: while something plays, the screen is captured every 5 s and judged;
// once it has stayed black for the configured number of seconds, one "black_screen" alarm goes to
// the gateway. Also the screenshot exchange with the player's mpv JSON IPC socket, which the live
// preview shares.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config_store.hpp"
#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/ticker.hpp"

namespace orvella {

// The darkness rule of one pixel, given as 16-bit channels that are not yet premultiplied (an 8-bit
// value v reads as v * 257): each of red, green and blue, premultiplied by alpha, has a high byte
// below 10. For opaque 8-bit pixels: every channel from 0 to 9.
bool isDarkPixel(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha);

// The share of dark grid samples at or above which a picture counts as black.
inline constexpr double kBlackShare = 0.98;

// The samples of one picture: every 4th pixel of every 4th row, from the top left corner. Rows are
// fed as they are decoded; the verdict "not black" is certain as soon as so many samples are not
// dark that the rest could not reach the black share, and no more rows are needed from then on.
class DarkSampleGrid {
 public:
  // Fails with "watchdog: ungültige Bildgröße %dx%d" when either side is below 1.
  static Result<DarkSampleGrid> forImage(int64_t width, int64_t height);

  // The samples of row y (rows off the grid are ignored, so every row may be fed): the pixels
  // x = first, first + step, ... of an RGBA row with 8 or 16 bits per channel (host order).
  void addRow(uint32_t y, const uint8_t* rgba, uint32_t first = 0, uint32_t step = 4);
  void addRow(uint32_t y, const uint16_t* rgba, uint32_t first = 0, uint32_t step = 4);
  // A single sample (x and y on the grid), with 16-bit channels.
  void addSample(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha);

  // True once the picture cannot be black whatever the remaining samples hold.
  bool certainlyNotBlack() const { return certainlyNotBlack_; }
  bool onGrid(uint32_t y) const { return y % 4 == 0; }
  uint64_t total() const { return total_; }
  uint64_t dark() const { return dark_; }
  uint64_t notDark() const { return notDark_; }
  // Black when dark samples / all samples >= kBlackShare, counting the samples seen so far as
  // all of them (the caller has fed every row, or stopped at certainlyNotBlack).
  Result<bool> black() const;

 private:
  DarkSampleGrid(uint32_t width, uint64_t total) : width_(width), total_(total) {}
  template <class Channel>
  void addPixels(uint32_t y, const Channel* row, uint32_t first, uint32_t step);
  uint32_t width_ = 0;
  uint64_t total_ = 0;  // samples of the whole picture
  uint64_t dark_ = 0;
  uint64_t notDark_ = 0;
  bool certainlyNotBlack_ = false;
};

// Decodes the PNG file at path row by row and judges it with DarkSampleGrid, stopping as soon as
// the answer is certain. Errors: "watchdog: PNG nicht lesbar: ..." (the file cannot be opened),
// "watchdog: PNG decode fehlgeschlagen: ..." (not a PNG the decoder accepts, or cut short before
// the answer was certain), and those of DarkSampleGrid.
Result<bool> pngIsMostlyBlack(const std::string& path);

// One line read from mpv's IPC socket: skipped (blank, no JSON object, an event), the end of the
// reading (the reply, or a line that cannot be one), or the error mpv reported.
enum class MpvLineVerdict { Skip, Done };
Result<MpvLineVerdict> judgeMpvReplyLine(std::string_view raw);

// The mpv JSON IPC screenshot exchange: asks the mpv behind socketPath to write a screenshot to
// file and returns once the file is there. Connects within 2 s, sends
// {"command":["screenshot-to-file",FILE]} and a line feed, and reads for at most 2 s until the
// reply: an "error" other than "success" fails with "mpv Screenshot-Fehler: %s" when judgeReply
// (otherwise the reply only ends the reading, and the file decides); event lines that
// come before the reply are passed over; a line that is no JSON object, a reply without "error",
// the end of the connection and the time limit end the reading as success would. 80 ms later the
// file must exist. Keeps no state; any task may call it, each with its own file.
Status mpvScreenshotToFile(const std::string& socketPath, const std::string& file, bool judgeReply = true);

// What one round of property questions to the mpv behind the IPC socket found.
struct MpvProperties {
  enum class Reach {
    Answered,  // mpv replied (each value below is absent when mpv called it unavailable)
    NoSocket,  // nothing listens there: no video is playing
    NoAnswer,  // connected, but mpv did not reply in time (a hung or stopped mpv)
  };
  Reach reach = Reach::NoSocket;
  std::optional<double> timePos;   // "time-pos", seconds into the current file
  std::optional<double> duration;  // "duration" of the current file, seconds
  bool paused = false;             // "pause"
  bool idle = false;               // "idle-active": no file loaded
};

// One mpv IPC request line: {"command":["get_property",NAME],"request_id":ID} and a line feed.
std::string mpvGetPropertyLine(std::string_view name, int requestId);
// Takes one line read from mpv's IPC socket into props when it is the reply to one of the
// questions (request_id 1..4 for time-pos, duration, pause, idle-active); true when it was one.
bool takeMpvPropertyReply(std::string_view line, MpvProperties& props);
// Asks the mpv behind socketPath for time-pos, duration, pause and idle-active, all four requests
// on one connection; connects within 1 s and waits at most limit for the replies. Keeps no state;
// any task may call it.
MpvProperties queryMpvProperties(const std::string& socketPath,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// The black-screen watchdog. Owns: its check state (private to the ticker's steps). Uses: the
// configuration store (the threshold, read afresh at each check), GatewayLink (connection state
// and sending), MediaControl (what plays), ScreenGrabber (captures outside video), ShutdownFlag.
class BlackScreenWatchdog {
 public:
  BlackScreenWatchdog(boost::asio::io_context& loop, const ConfigStore& config, const Paths& paths, std::string deviceID, GatewayLink& link,
                      MediaControl& media, ScreenGrabber& grabber, const ShutdownFlag& shutdown,
                      Clock::duration period = std::chrono::seconds(5));
  BlackScreenWatchdog(const BlackScreenWatchdog&) = delete;
  BlackScreenWatchdog& operator=(const BlackScreenWatchdog&) = delete;

  // Checks every period (on a timer of the loop, each check a job of the blocking pool) until
  // ctx ends or the agent shuts down; returns at once. Null, with one log line, when the threshold at start is below 1.
  // One ticker per watchdog.
  std::shared_ptr<Ticker> startBlackScreenWatchdog(const Context& ctx);

  // Captures the screen (through mpv while a video plays, else with the screen-grab tool), judges
  // the capture and deletes it.
  Result<bool> isScreenMostlyBlack(const std::string& kind);
  Status screenshotFromMpv(const std::string& path);
  // Sends "black_screen" with the seconds since the screen went black and the threshold in force.
  Status sendBlackScreenAlert(int64_t seconds);

  // One check, taken at the tick time now: steps from asking what plays to the alarm. For the
  // ticker's steps only (and tests standing in for them).
  void check(Clock::time_point now);

  struct State {
    std::optional<Clock::time_point> blackSince;  // the tick of the first black sample of the period
    bool alarmSent = false;
  };
  // For the ticker's steps only (and tests standing in for them).
  const State& state() const { return state_; }

 private:
  int32_t threshold() const;

  boost::asio::io_context& loop_;
  const ConfigStore& config_;
  const Paths& paths_;
  const std::string deviceID_;
  GatewayLink& link_;
  MediaControl& media_;
  ScreenGrabber& grabber_;
  const ShutdownFlag& shutdown_;
  const Clock::duration period_;

  State state_;  // touched by the ticker's steps only, one after another
};

}  // namespace orvella
