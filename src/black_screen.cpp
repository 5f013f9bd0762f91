#include "black_screen.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "envelope.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

// The darkness rule: a premultiplied 16-bit channel whose high byte is below this.
constexpr uint32_t kDarkHighByte = 10;
constexpr uint32_t kGridStep = 4;

// A screen capture is at most a few thousand pixels wide; a file claiming more is refused before
// any row buffer is sized after it.
constexpr uint32_t kMaxImageSide = 16384;
constexpr size_t kMaxChunkBytes = 64u << 20;
constexpr size_t kMaxChunkCache = 64u << 20;

constexpr auto kMpvConnectLimit = 2s;
constexpr auto kMpvReplyLimit = 2s;
// mpv answers once the screenshot is written; the pause covers a reply that raced the write.
constexpr auto kMpvSettle = 80ms;
// A reply is one short line; a longer one is not mpv talking.
constexpr size_t kMpvMaxLine = 64 * 1024;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

tl::unexpected<Error> decodeFailed(Error cause) {
  return fail("watchdog: PNG decode fehlgeschlagen", std::move(cause));
}
tl::unexpected<Error> decodeFailed(int spngError) { return decodeFailed(Error(spng_strerror(spngError))); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int pollMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Connects the non-blocking socket fd to addr, waiting up to limit for a listener whose queue of
// pending connections is full.
Status connectUnix(int fd, const sockaddr_un& addr, const std::string& path, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return ok();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, pollMillis(deadline));
      if (n <= 0) return fail("dial unix " + path + ": connect", n == 0 ? Error("i/o timeout") : errnoError(errno));
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) return ok();
      return fail("dial unix " + path + ": connect", errnoError(soErr));
    }
    return fail("dial unix " + path + ": connect", errnoError(err));
  }
}

Status sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, pollMillis(deadline)) > 0) continue;
      return tl::unexpected(Error("i/o timeout"));
    }
    return tl::unexpected(errnoError(errno));
  }
  return ok();
}

}  // namespace

Result<MpvLineVerdict> judgeMpvReplyLine(std::string_view raw) {
  const std::string_view line = trimASCIISpace(raw);
  if (line.empty() || line.front() != '{') return MpvLineVerdict::Skip;
  auto doc = parseJSON(line);
  if (!doc || !doc->is_object()) return MpvLineVerdict::Done;
  auto error = decodeString(*doc, "error", "mpvReply");
  if (!error) return MpvLineVerdict::Done;
  if (!*error) {
    // mpv sends its events to every client; the reply to the request may still follow.
    return findKey(*doc, "event") ? MpvLineVerdict::Skip : MpvLineVerdict::Done;
  }
  if ((*error)->empty() || **error == "success") return MpvLineVerdict::Done;
  return fail("mpv Screenshot-Fehler: " + **error);
}

namespace {
constexpr const char* kMpvQueried[] = {"time-pos", "duration", "pause", "idle-active"};
}  // namespace

std::string mpvGetPropertyLine(std::string_view name, int requestId) {
  ordered_json request = ordered_json::object();
  request["command"] = ordered_json::array({"get_property", std::string(name)});
  request["request_id"] = requestId;
  return encodeJSON(request) + "\n";
}

bool takeMpvPropertyReply(std::string_view raw, MpvProperties& props) {
  const std::string_view line = trimASCIISpace(raw);
  if (line.empty() || line.front() != '{') return false;
  auto doc = parseJSON(line);
  if (!doc || !doc->is_object()) return false;
  const ordered_json* id = findKey(*doc, "request_id");
  if (!id || !id->is_number_integer()) return false;
  const int64_t n = id->get<int64_t>();
  if (n < 1 || n > 4) return false;
  const ordered_json* error = findKey(*doc, "error");
  const ordered_json* data = findKey(*doc, "data");
  const bool has = error && error->is_string() && error->get<std::string>() == "success" && data;
  switch (n) {
    case 1:
      if (has && data->is_number()) props.timePos = data->get<double>();
      break;
    case 2:
      if (has && data->is_number()) props.duration = data->get<double>();
      break;
    case 3:
      props.paused = has && data->is_boolean() && data->get<bool>();
      break;
    default:
      props.idle = has && data->is_boolean() && data->get<bool>();
      break;
  }
  return true;
}

MpvProperties queryMpvProperties(const std::string& socketPath, std::chrono::milliseconds limit) {
  MpvProperties props;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return props;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return props;
  // A socket file without a listener (mpv gone) refuses at once; a stopped mpv's listener still
  // takes the connection into its queue, and then does not answer.
  if (!connectUnix(fd.get(), addr, socketPath, 1s)) return props;
  props.reach = MpvProperties::Reach::NoAnswer;
  std::string lines;
  for (int i = 0; i < 4; ++i) lines += mpvGetPropertyLine(kMpvQueried[i], i + 1);
  const auto deadline = Clock::now() + limit;
  if (!sendAll(fd.get(), lines, deadline)) return props;

  int replies = 0;
  std::string pending;
  while (replies < 4) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, pollMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (takeMpvPropertyReply(std::string_view(pending).substr(start, nl - start), props)) ++replies;
    }
    pending.erase(0, start);
    if (pending.size() > kMpvMaxLine) break;
  }
  // Only a full round of replies is an answer: a part of one says nothing about the other values.
  if (replies == 4) props.reach = MpvProperties::Reach::Answered;
  return props;
}

bool isDarkPixel(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha) {
  // 65535 * 65535 still fits in 32 bits.
  const auto dark = [alpha](uint32_t channel) { return ((channel * alpha / 0xffff) >> 8) < kDarkHighByte; };
  return dark(red) && dark(green) && dark(blue);
}

Result<DarkSampleGrid> DarkSampleGrid::forImage(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return fail(fmt::format("watchdog: ungültige Bildgröße {}x{}", width, height));
  if (width > UINT32_MAX || height > UINT32_MAX)
    return fail(fmt::format("watchdog: ungültige Bildgröße {}x{}", width, height));
  const uint64_t columns = (static_cast<uint64_t>(width) + kGridStep - 1) / kGridStep;
  const uint64_t rows = (static_cast<uint64_t>(height) + kGridStep - 1) / kGridStep;
  return DarkSampleGrid(static_cast<uint32_t>(width), columns * rows);
}

void DarkSampleGrid::addSample(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha) {
  if (isDarkPixel(red, green, blue, alpha)) {
    ++dark_;
    return;
  }
  ++notDark_;
  // Even with every remaining sample dark the share would stay below the line: the same
  // comparison as the final verdict, so the early answer never differs from the full one.
  if (!certainlyNotBlack_)
    certainlyNotBlack_ = static_cast<double>(total_ - notDark_) / static_cast<double>(total_) < kBlackShare;
}

template <class Channel>
void DarkSampleGrid::addPixels(uint32_t y, const Channel* row, uint32_t first, uint32_t step) {
  if (!onGrid(y)) return;
  // An 8-bit value v reads as v * 257 in 16 bits.
  constexpr uint32_t scale = sizeof(Channel) == 1 ? 257 : 1;
  for (uint32_t x = first; x < width_; x += step) {
    const Channel* p = row + static_cast<size_t>(x) * 4;
    addSample(static_cast<uint16_t>(p[0] * scale), static_cast<uint16_t>(p[1] * scale),
              static_cast<uint16_t>(p[2] * scale), static_cast<uint16_t>(p[3] * scale));
  }
}

void DarkSampleGrid::addRow(uint32_t y, const uint8_t* rgba, uint32_t first, uint32_t step) {
  addPixels(y, rgba, first, step);
}

void DarkSampleGrid::addRow(uint32_t y, const uint16_t* rgba, uint32_t first, uint32_t step) {
  addPixels(y, rgba, first, step);
}

Result<bool> DarkSampleGrid::black() const {
  if (total_ == 0) return fail("watchdog: keine Sample-Pixel gefunden");
  return static_cast<double>(dark_) / static_cast<double>(total_) >= kBlackShare;
}

Result<bool> pngIsMostlyBlack(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail("watchdog: PNG nicht lesbar", pathError("open", path, errno));
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return decodeFailed(Error("out of memory"));
  spng_set_image_limits(ctx.get(), kMaxImageSide, kMaxImageSide);
  spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
  if (int rc = spng_set_png_file(ctx.get(), file.get())) return decodeFailed(rc);

  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return decodeFailed(rc);
  auto grid = DarkSampleGrid::forImage(ihdr.width, ihdr.height);
  if (!grid) return tl::unexpected(grid.error());

  // Every colour type and bit depth arrives as RGBA with the transparency chunk applied: 8 bits
  // per channel up to 8-bit pictures, 16 bits for 16-bit ones, so no precision is lost.
  const bool wide = ihdr.bit_depth == 16;
  const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  const size_t rowBytes = static_cast<size_t>(ihdr.width) * (wide ? 8 : 4);
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
    return decodeFailed(rc);
  // uint16_t elements keep 16-bit rows aligned; an 8-bit row uses the same bytes.
  std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[(rowBytes + 1) / 2]);
  if (!row) return decodeFailed(Error("out of memory"));

  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  for (;;) {
    spng_row_info info{};
    int rc = spng_get_row_info(ctx.get(), &info);
    if (rc == SPNG_EOI) break;
    if (rc) return decodeFailed(rc);
    rc = spng_decode_row(ctx.get(), row.get(), rowBytes);
    if (rc && rc != SPNG_EOI) return decodeFailed(rc);
    const auto feed = [&](uint32_t first, uint32_t step) {
      if (wide) {
        grid->addRow(info.row_num, row.get(), first, step);
      } else {
        grid->addRow(info.row_num, reinterpret_cast<const uint8_t*>(row.get()), first, step);
      }
    };
    if (!interlaced) {
      feed(0, kGridStep);
    } else if (info.pass <= 1) {
      // An interlaced picture arrives in seven passes, each row holding only its pass's pixels at
      // their places. The grid's pixels come with the first three: passes 1 and 2 bring x = 8k and
      // x = 8k + 4 of the rows 8k, pass 3 every fourth pixel of the rows 8k + 4.
      feed(info.pass == 0 ? 0 : 4, 2 * kGridStep);
    } else if (info.pass == 2) {
      feed(0, kGridStep);
    }
    // The rest of the picture cannot make it black: no need to decode it.
    if (grid->certainlyNotBlack()) return false;
    if (rc == SPNG_EOI) break;
  }
  return grid->black();
}

Status mpvScreenshotToFile(const std::string& socketPath, const std::string& file, bool judgeReply) {
  auto unreachable = [&](Error cause) {
    return fail(fmt::format("mpv IPC nicht erreichbar (Socket {})", socketPath), std::move(cause));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path)
    return unreachable(Error("dial unix " + socketPath + ": invalid argument"));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return unreachable(Error("dial unix " + socketPath + ": socket", errnoError(errno)));
  if (auto connected = connectUnix(fd.get(), addr, socketPath, kMpvConnectLimit); !connected)
    return unreachable(connected.error());

  ordered_json request = ordered_json::object();
  request["command"] = ordered_json::array({"screenshot-to-file", file});
  const std::string line = encodeJSON(request) + "\n";
  // The line is a few dozen bytes, far below any socket buffer; the limit only guards a peer that
  // never reads.
  if (auto sent = sendAll(fd.get(), line, Clock::now() + kMpvReplyLimit); !sent)
    return fail("mpv IPC write", sent.error());

  const auto deadline = Clock::now() + kMpvReplyLimit;
  std::string pending;
  bool reading = true;
  while (reading) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, pollMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the time limit: carry on as after a reply
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto verdict = judgeMpvReplyLine(std::string_view(pending).substr(start, nl - start));
      if (!verdict && judgeReply) return tl::unexpected(verdict.error());
      if (!verdict) verdict = MpvLineVerdict::Done;
      reading = *verdict == MpvLineVerdict::Skip;
    }
    pending.erase(0, start);
    if (pending.size() > kMpvMaxLine) break;
  }

  std::this_thread::sleep_for(kMpvSettle);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return fail("mpv Screenshot-Datei nicht vorhanden", pathError("stat", file, errno));
  return ok();
}

BlackScreenWatchdog::BlackScreenWatchdog(boost::asio::io_context& loop, const ConfigStore& config, const Paths& paths, std::string deviceID,
                                         GatewayLink& link, MediaControl& media, ScreenGrabber& grabber,
                                         const ShutdownFlag& shutdown, Clock::duration period)
    : loop_(loop),
      config_(config),
      paths_(paths),
      deviceID_(std::move(deviceID)),
      link_(link),
      media_(media),
      grabber_(grabber),
      shutdown_(shutdown),
      period_(period) {}

int32_t BlackScreenWatchdog::threshold() const { return config_.config()->WdBlackScreen; }

std::shared_ptr<Ticker> BlackScreenWatchdog::startBlackScreenWatchdog(const Context& ctx) {
  // Decided once: a threshold set later takes effect with the restart that a configuration update
  // brings.
  if (const int32_t limit = threshold(); limit < 1) {
    logLine("Watchdog Schwarzer Bildschirm deaktiviert (wdBlackScreen <= 0)");
    return nullptr;
  } else {
    logf("Watchdog Schwarzer Bildschirm aktiv: Schwellwert {} Sekunden", limit);
  }
  state_ = State{};
  return Ticker::start(
      loop_, ctx, "black-screen-tick", period_, period_,
      [this](Clock::time_point due) {
        if (shutdown_.isShuttingDown()) return false;
        check(due);
        return true;
      },
      [](Ticker::End how) {
        if (how == Ticker::End::ContextEnded) logLine("Watchdog Schwarzer Bildschirm beendet (Shutdown)");
      });
}

void BlackScreenWatchdog::check(Clock::time_point now) {
  const std::string kind = media_.getListPlaying();
  if (kind.empty()) {
    state_ = State{};
    return;
  }
  auto black = isScreenMostlyBlack(kind);
  if (!black) {
    logf("Watchdog Schwarzer Bildschirm: Screenshot/Analyse fehlgeschlagen: {}", black.error().text());
    return;
  }
  if (!*black) {
    if (state_.alarmSent) logLine("Watchdog Schwarzer Bildschirm: Bildschirm wieder aktiv – Alarm zurückgesetzt");
    state_ = State{};
    return;
  }
  if (!state_.blackSince) {
    state_.blackSince = now;
    return;
  }
  const auto elapsed = now - *state_.blackSince;
  // Read now, so a threshold changed at run time applies at once.
  if (state_.alarmSent || elapsed < std::chrono::seconds(threshold())) return;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  logf("Watchdog Schwarzer Bildschirm: Bildschirm seit {} Sekunden schwarz, sende Alarm...", seconds);
  if (auto sent = sendBlackScreenAlert(seconds); !sent) {
    // alarmSent stays false: the next black check tries again.
    logf("Watchdog Schwarzer Bildschirm: Senden des Alarms fehlgeschlagen: {}", sent.error().text());
    return;
  }
  state_.alarmSent = true;
}

Result<bool> BlackScreenWatchdog::isScreenMostlyBlack(const std::string& kind) {
  const std::string& file = paths_.watchdogCapture;
  // A capture of the screen is not left lying in the temporary directory, whatever happened to it.
  struct RemoveCapture {
    const std::string& file;
    ~RemoveCapture() { ::unlink(file.c_str()); }
  } remove{file};
  Status captured = kind == "video" ? screenshotFromMpv(file) : grabber_.runGrabberScreenshot(file);
  if (!captured) return tl::unexpected(captured.error());
  return pngIsMostlyBlack(file);
}

Status BlackScreenWatchdog::screenshotFromMpv(const std::string& path) {
  return mpvScreenshotToFile(paths_.mpvSocket, path);
}

Status BlackScreenWatchdog::sendBlackScreenAlert(int64_t seconds) {
  if (!link_.hasLiveConnection()) return fail("nicht verbunden – BlackScreen-Alert kann nicht gesendet werden");
  ordered_json data = ordered_json::object();
  data["deviceId"] = deviceID_;
  data["sinceSeconds"] = seconds;
  data["thresholdSeconds"] = threshold();
  Message msg = newMessage("black_screen");
  msg.Data = encodeJSON(data);
  return link_.sendMessage(msg);
}

}  // namespace orvella
