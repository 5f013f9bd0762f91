#include "preview.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <map>
#include <thread>

#include "playback.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/ticker.hpp"
#include "support/timetext.hpp"
#include "black_screen.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

// The helper's start includes GStreamer's plug-in registry, which is built on its very first run.
constexpr auto kHelperReadyLimit = 30s;
// webrtcbin answers within its own 10 s limit; the extra covers the pipe.
constexpr auto kHelperRequestLimit = 12s;
constexpr std::size_t kMaxHelperLine = 1u << 20;
constexpr std::size_t kMaxEncodedFrame = 16u << 20;

const char* const kStartedMessage = "Preview gestartet, warte auf WebRTC Answer";

}  // namespace

// ---- pure rules ----

std::string encodePreviewSignal(const std::string& type, const std::string& timestamp, const std::string& deviceID,
                                const ordered_json& fields) {
  std::map<std::string, ordered_json> all;
  all["type"] = type;
  all["timestamp"] = timestamp;
  all["deviceId"] = deviceID;
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) all[key] = value;
  ordered_json out = ordered_json::object();
  for (auto& [key, value] : all) out[key] = std::move(value);  // std::map iterates in byte order
  return encodeJSON(out) + "\n";
}

ordered_json localCandidateJSON(const std::string& candidate) {
  ordered_json c = ordered_json::object();
  c["candidate"] = candidate.starts_with("candidate:") ? candidate : "candidate:" + candidate;
  c["sdpMid"] = "";
  c["sdpMLineIndex"] = 0;
  c["usernameFragment"] = nullptr;
  return c;
}

Result<ordered_json> parseRemoteCandidate(const ordered_json& value) {
  ordered_json obj;
  if (value.is_string()) {
    auto parsed = parseJSON(value.get<std::string>());
    if (!parsed) return tl::unexpected(parsed.error());
    obj = std::move(*parsed);
  } else {
    obj = value;
  }
  if (obj.is_null()) obj = ordered_json::object();
  if (!obj.is_object()) return fail(fmt::format("json: cannot unmarshal {} into ICECandidateInit", jsonTypeName(obj)));
  std::string candidate, mid, frag;  // only the candidate is passed on; the others must be texts
  if (auto st = decodeFields(obj, "ICECandidateInit",
                             {{"candidate", &candidate}, {"sdpMid", &mid}, {"usernameFragment", &frag}});
      !st)
    return tl::unexpected(st.error());
  uint32_t index = 0;
  if (const ordered_json* v = findKey(obj, "sdpMLineIndex"); v && !v->is_null()) {
    if (!v->is_number_integer() || v->get<int64_t>() < 0 || v->get<int64_t>() > 65535)
      return fail(fmt::format("json: cannot unmarshal {} into ICECandidateInit field sdpMLineIndex of type uint16",
                              v->is_number() ? "number " + v->dump() : jsonTypeName(*v)));
    index = v->get<uint32_t>();
  }
  ordered_json out = ordered_json::object();
  out["candidate"] = candidate;
  out["sdpMLineIndex"] = index;
  return out;
}

PreviewErrorFields previewErrorFields(const std::string& kind) {
  if (kind == "video")
    return {"grabber_failed", "Vorschau während Video nicht verfügbar.",
            "mpv IPC nicht erreichbar – läuft gerade ein Video? (kadrel mit Video-Unterstützung und "
            "--input-ipc-server erforderlich.)"};
  // "z. B." holds U+202F (narrow no-break space) between "z." and "B.".
  return {"grabber_failed", "Vorschau nicht verfügbar: Display wird von einer anderen Session genutzt.",
          "Agent in derselben Session wie die Anzeige starten: Auf dem Gerät „sudo systemctl stop orvella-agent“, "
          "dann im gleichen Terminal „./orvella-agent“ (z.\u202FB. aus dem Installationsverzeichnis)."};
}

bool sessionHintFits(const Error& frameError, const std::string& kind) {
  return kind != "video" && frameError.is(ScreenErrc::NoFrameBufferAccess);
}

std::vector<std::string> previewEncoderArgs(const std::string& ffmpeg, const std::string& input, int width,
                                            int height) {
  return {ffmpeg,        "-y",     "-loglevel", "error",    "-i",    input,
          "-vf",         fmt::format("scale={}:{}", width, height),
          "-vframes",    "1",      "-pix_fmt",  "yuv420p",  "-c:v",  "libx264",
          "-preset",     "ultrafast", "-tune",  "zerolatency", "-f", "h264", "pipe:1"};
}

bool PreviewErrorThrottle::shouldReport(Clock::time_point now, bool* first) {
  const bool none = !last_.has_value();
  if (!none && now - *last_ <= interval_) return false;
  if (first) *first = none;
  last_ = now;
  return true;
}

Clock::time_point nextPreviewTick(Clock::time_point scheduled, Clock::time_point now, Clock::duration period) {
  Clock::time_point next = scheduled + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

// ---- the helper process ----

// One session's peer connection with its track, living in the helper process.
//
// Threading: request() and post() may be called from any thread but the loop's; requests are
// serialised, and each waits for its own reply. The helper's standard output is read on the loop,
// which also collects the process when it ends. close() may be called from any thread, more than
// once.
class PreviewPeer : public std::enable_shared_from_this<PreviewPeer> {
 public:
  using CandidateHandler = std::function<void(const std::string& candidate)>;

  static Result<std::shared_ptr<PreviewPeer>> start(boost::asio::io_context& loop, const std::string& helper, int width,
                                                     int height) {
    ProcessOptions opts;
    opts.argv = {helper, std::to_string(width), std::to_string(height)};
    opts.stdinPipe = true;
    opts.output = ProcessOptions::Output::Pipe;
    auto child = startProcess(opts);
    if (!child) return tl::unexpected(child.error());
    auto peer = std::shared_ptr<PreviewPeer>(new PreviewPeer(loop));
    peer->in_ = (*child)->takeStdin();
    boost::system::error_code ec;
    const int out = (*child)->takeStdout();
    (void)peer->out_.assign(out, ec);
    if (ec) ::close(out);
    peer->child_ = std::move(*child);
    // The helper is collected by the loop when it ends; its output is read there too.
    peer->child_->asyncWait(loop, [](const ProcessResult&) {});
    if (ec) {
      peer->close();
      return fail("preview helper: " + ec.message());
    }
    boost::asio::post(loop, [peer] { peer->read(); });
    auto ready = peer->awaitReply("ready", kHelperReadyLimit);
    if (!ready) {
      peer->close();
      return tl::unexpected(ready.error());
    }
    peer->encodes_ = ready->value("encoder", false);
    return peer;
  }

  ~PreviewPeer() {
    if (in_ >= 0) ::close(in_);
  }

  bool encodesPictures() const { return encodes_; }

  void setCandidateHandler(CandidateHandler handler) {
    std::lock_guard lk(mu_);
    onCandidate_ = std::move(handler);
  }

  // Sends a request and waits for its reply; an error text in the reply is returned as the error
  // with the reply's "step" kept in *step.
  Result<ordered_json> request(const std::string& verb, std::string_view payload, Clock::duration limit,
                               std::string* step = nullptr) {
    std::lock_guard one(requestMutex_);
    if (auto sent = post(verb, payload); !sent) return tl::unexpected(sent.error());
    auto reply = awaitReply(verb, limit);
    if (!reply) return reply;
    const std::string error = reply->value("error", "");
    if (!error.empty()) {
      if (step) *step = reply->value("step", "");
      return fail(error);
    }
    return reply;
  }

  // Sends a request that has no reply.
  Status post(const std::string& verb, std::string_view payload) {
    const std::string header = fmt::format("{} {}\n", verb, payload.size());
    std::lock_guard lk(writeMutex_);
    if (in_ < 0) return fail("preview closed");
    // A helper that died leaves a broken pipe; the agent must not take SIGPIPE for it.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    Status st = writeAll(in_, header);
    if (st) st = writeAll(in_, payload);
    if (!st) {
      timespec zero{};
      while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return st;
  }

  // Ends the helper: it is told to terminate (a write blocked on a helper that stopped reading
  // then fails at once) and its stdin closes.
  void close() {
    if (child_) (void)child_->signal(SIGTERM);
    {
      std::lock_guard lk(writeMutex_);
      if (in_ >= 0) ::close(in_);
      in_ = -1;
    }
    {
      std::lock_guard lk(mu_);
      onCandidate_ = nullptr;
      closed_ = true;
      cv_.notify_all();
    }
  }

 private:
  explicit PreviewPeer(boost::asio::io_context& loop) : out_(loop) {}

  Result<ordered_json> awaitReply(const std::string& to, Clock::duration limit) {
    std::unique_lock lk(mu_);
    const auto until = Clock::now() + limit;
    for (;;) {
      if (reply_ && reply_->value(to == "ready" ? "type" : "to", "") == to) {
        ordered_json r = std::move(*reply_);
        reply_.reset();
        return r;
      }
      if (fatal_) return fail(*fatal_);
      if (ended_ || closed_) return fail(ended_ ? "preview helper ended" : "preview closed");
      if (cv_.wait_until(lk, until) == std::cv_status::timeout)
        return fail(fmt::format("no answer from the preview helper to {}", to));
    }
  }

  void dispatch(const std::string& line) {
    auto parsed = parseJSON(line);
    if (!parsed || !parsed->is_object()) return;
    const std::string type = parsed->value("type", "");
    if (type == "ice") {
      CandidateHandler handler;
      {
        std::lock_guard lk(mu_);
        handler = onCandidate_;
      }
      if (handler) handler(parsed->value("candidate", ""));
    } else if (type == "error") {
      const std::string op = parsed->value("op", "");
      logf("Preview {}: {}", op, parsed->value("error", ""));
    } else {
      std::lock_guard lk(mu_);
      if (type == "fatal") {
        fatal_ = parsed->value("error", "");
      } else {
        reply_ = std::move(*parsed);
      }
      cv_.notify_all();
    }
  }

  // The helper's standard output, read on the loop whenever it has bytes: one line a reply, an
  // event or a candidate.
  void read() {
    out_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](boost::system::error_code ec) {
                      if (!ec) {
                        char buf[16384];
                        for (;;) {
                          const ssize_t n = ::read(self->out_.native_handle(), buf, sizeof buf);
                          if (n < 0 && errno == EINTR) continue;
                          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                            if (self->pending_.size() <= kMaxHelperLine) return self->read();
                            break;  // a line without end: the helper is not speaking the protocol
                          }
                          if (n <= 0) break;
                          self->take(buf, static_cast<std::size_t>(n));
                        }
                      }
                      self->readEnded();
                    });
  }

  void take(const char* data, std::size_t n) {
    pending_.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      dispatch(pending_.substr(start, nl - start));
    pending_.erase(0, start);
  }

  void readEnded() {
    boost::system::error_code ignored;
    out_.close(ignored);
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      onCandidate_ = nullptr;
      cv_.notify_all();
    }
    // Closing may wait for a write to the helper that is under way: never on the loop.
    runBlocking("preview-close", [self = shared_from_this()] { self->close(); });
  }

  std::unique_ptr<ChildProcess> child_;  // set before the reader starts; signalled from any task
  boost::asio::posix::stream_descriptor out_;  // the loop's
  std::string pending_;                        // the loop's: a line read in part
  bool encodes_ = false;                 // set once before the peer is shared

  std::mutex requestMutex_;  // one request with its reply at a time
  std::mutex writeMutex_;    // guards in_ and every write to it
  int in_ = -1;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::optional<ordered_json> reply_;
  std::optional<std::string> fatal_;
  bool ended_ = false;
  bool closed_ = false;
  CandidateHandler onCandidate_;
};

// ---- the component ----

Preview::Preview(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, RawTextSender& sender,
                 MediaControl& media, ScreenGrabber& grabber)
    : loop_(loop),
      paths_(paths), deviceID_(std::move(deviceID)), sender_(sender), media_(media), grabber_(grabber) {}

std::string Preview::helperPath() const {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0) {
    self.resize(static_cast<std::size_t>(n));
    const std::string beside = self.substr(0, self.rfind('/') + 1) + "orvella-preview";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return paths_.previewHelper;
}

void Preview::endClaim() {
  std::lock_guard lk(previewMutex_);
  starting_ = false;
}

json Preview::executeStartPreview(const Command& cmd, int width, int height) {
  CommandResult result = defaultCommandResult(cmd);
  auto failWith = [&](std::string text) {
    result["error"] = std::move(text);
    result["executedAt"] = resultTimeNow();
    return result;
  };
  {
    // The claim is taken with the check: a second start sees the first as running from here on.
    std::lock_guard lk(previewMutex_);
    if (previewActive_ || starting_) return failWith("Preview läuft bereits");
    starting_ = true;
  }
  const std::string kind = media_.getListPlaying();
  if (kind != "image" && kind != "mixed" && kind != "video") {
    endClaim();
    return failWith("Preview nur bei laufender Playlist verfügbar");
  }
  if (kind == "image") {
    if (auto sent = sendSlideshowCommand(paths_, "enable_webrtc"); !sent)
      logf("Preview: enable_webrtc an kadrel fehlgeschlagen: {}", sent.error().text());
    else
      logLine("Preview: enable_webrtc an kadrel gesendet – WebRTC am Gerät aktiviert (http://<device>:8080/sdp)");
  }

  auto peer = PreviewPeer::start(loop_, helperPath(), width, height);
  if (!peer) {
    endClaim();
    return failWith("WebRTC PeerConnection: " + peer.error().text());
  }
  std::string step;
  if (auto track = (*peer)->request("track", "", kHelperRequestLimit, &step); !track) {
    (*peer)->close();
    endClaim();
    return failWith((step == "addtrack" ? "AddTrack: " : "Track: ") + track.error().text());
  }

  Context stop = Context::withCancel(Context::background());
  {
    std::lock_guard lk(previewMutex_);
    previewActive_ = true;
    starting_ = false;
    previewPeerConnection_ = *peer;
    previewStopSignal_ = stop;
  }
  // Candidates found while the offer is still being made wait for it: a remote peer cannot use a
  // candidate that arrives before the offer.
  auto held = std::make_shared<std::pair<std::mutex, std::optional<std::vector<std::string>>>>();
  held->second.emplace();
  (*peer)->setCandidateHandler([this, held](const std::string& candidate) {
    {
      std::lock_guard lk(held->first);
      if (held->second) {
        held->second->push_back(candidate);
        return;
      }
    }
    ordered_json fields = ordered_json::object();
    fields["candidate"] = localCandidateJSON(candidate);
    sendPreviewSignaling("preview_ice", fields);
  });

  auto offer = (*peer)->request("offer", "", kHelperRequestLimit, &step);
  if (!offer) {
    previewStop();
    return failWith((step == "setlocal" ? "SetLocalDescription: " : "CreateOffer: ") + offer.error().text());
  }
  ordered_json fields = ordered_json::object();
  fields["sdp"] = offer->value("sdp", "");
  fields["sdpType"] = "offer";
  sendPreviewSignaling("preview_offer", fields);
  std::vector<std::string> early;
  {
    std::lock_guard lk(held->first);
    early = std::move(*held->second);
    held->second.reset();
  }
  for (const auto& candidate : early) {
    ordered_json f = ordered_json::object();
    f["candidate"] = localCandidateJSON(candidate);
    sendPreviewSignaling("preview_ice", f);
  }

  startPreviewCapture(width, height, *peer, stop, kind);
  logf("Preview gestartet: {}x{}, {} fps", width, height, kPreviewFPS);
  result["success"] = true;
  result["message"] = kStartedMessage;
  result["executedAt"] = resultTimeNow();
  return result;
}

json Preview::executeStopPreview(const Command& cmd) {
  previewStop();
  CommandResult result = defaultCommandResult(cmd);
  result["success"] = true;
  result["executedAt"] = resultTimeNow();
  return result;
}

void Preview::previewStop() {
  std::lock_guard lk(previewMutex_);
  if (!previewActive_) return;
  previewActive_ = false;
  if (previewStopSignal_) previewStopSignal_->cancel();
  previewStopSignal_.reset();
  if (previewPeerConnection_) previewPeerConnection_->close();
  previewPeerConnection_.reset();
  {
    std::lock_guard errLk(previewErrorMutex_);
    lastPreviewErrorAt_.reset();
  }
  logLine("Preview beendet");
}

void Preview::sendPreviewSignaling(const std::string& type, const ordered_json& fields) {
  const std::string frame =
      encodePreviewSignal(type, formatRFC3339Nano(std::chrono::system_clock::now()), deviceID_, fields);
  // Without a connection the message is dropped; the session runs on to its time limit.
  (void)sender_.sendRawText(frame);
}

void Preview::OnPreviewAnswer(const std::string& sdp) {
  std::shared_ptr<PreviewPeer> peer;
  {
    std::lock_guard lk(previewMutex_);
    peer = previewPeerConnection_;
  }
  if (!peer) return;
  if (auto sent = peer->post("answer", sdp); !sent) logf("Preview SetRemoteDescription: {}", sent.error().text());
}

void Preview::OnPreviewICE(const ordered_json& candidate) {
  std::shared_ptr<PreviewPeer> peer;
  {
    std::lock_guard lk(previewMutex_);
    peer = previewPeerConnection_;
  }
  if (!peer) return;
  auto parsed = parseRemoteCandidate(candidate);
  if (!parsed) {
    logf("Preview ICE unmarshal: {}", parsed.error().text());
    return;
  }
  if (auto sent = peer->post("ice", encodeJSON(*parsed)); !sent)
    logf("Preview AddICECandidate: {}", sent.error().text());
}

void Preview::reportPreviewError(const Error& err, const std::string& kind) {
  bool first = false;
  {
    std::lock_guard lk(previewErrorMutex_);
    if (!lastPreviewErrorAt_.shouldReport(Clock::now(), &first)) return;
  }
  logf("Preview frame: {}", err.text());
  if (first && sessionHintFits(err, kind)) logLine(kPreviewSessionHint);
  const PreviewErrorFields f = previewErrorFields(kind);
  ordered_json fields = ordered_json::object();
  fields["reason"] = f.reason;
  fields["message"] = f.message;
  fields["hint"] = f.hint;
  sendPreviewSignaling("preview_error", fields);
}

void Preview::startPreviewCapture(int width, int height, std::shared_ptr<PreviewPeer> track, Context stop,
                                  std::string kind) {
  // The session's time limit: a timer of the loop; stopping (it closes the helper) runs on the pool.
  auto limit = std::make_shared<boost::asio::steady_timer>(loop_, kPreviewMaxDuration);
  limit->async_wait([this, limit, stop](boost::system::error_code ec) {
    if (ec || stop.done()) return;
    logf("Preview: maximale Dauer ({}) erreicht – beende", "30s");
    // No frame starts after the limit: the ticks end here, before the session is taken down.
    stop.cancel();
    runBlocking("preview-stop", [this] { previewStop(); });
  });
  const bool encodeHere = track->encodesPictures();
  Ticker::start(
      loop_, stop, "preview-frame", kPreviewFramePeriod, kPreviewFramePeriod,
      [this, width, height, track, stop, kind, encodeHere](Clock::time_point) {
        auto frame = kind == "video" ? captureAndEncodeFrameFromMpv(width, height, encodeHere)
                                     : captureAndEncodeFrame(width, height, encodeHere);
        if (!frame) {
          reportPreviewError(frame.error(), kind);
        } else if (*frame && !stop.done()) {
          const bool picture = (*frame)->kind == PreviewSample::Kind::Picture;
          std::string step;
          auto written = track->request(picture ? "png" : "h264", (*frame)->bytes, kHelperRequestLimit, &step);
          if (!written && step == "encode") {
            reportPreviewError(written.error(), kind);
          } else if (!written && !stop.done()) {
            logf("Preview WriteSample: {}", written.error().text());
          }
        }
        return true;
      },
      {},
      [](Clock::time_point scheduled, Clock::time_point now) {
        return nextPreviewTick(scheduled, now, kPreviewFramePeriod);
      });
}

Result<std::optional<PreviewSample>> Preview::encodeFrameFile(int width, int height, bool encodeHere) {
  const std::string& file = paths_.previewFrame;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return tl::unexpected(pathError("stat", file, errno));
  if (encodeHere) {
    // The helper decodes, scales and encodes the picture itself: no process per frame.
    auto bytes = readFile(file);
    if (!bytes) return tl::unexpected(bytes.error());
    return PreviewSample{PreviewSample::Kind::Picture, std::move(*bytes)};
  }
  ProcessOptions opts;
  opts.argv = previewEncoderArgs(paths_.ffmpeg, file, width, height);
  opts.output = ProcessOptions::Output::Separate;
  opts.maxOutputBytes = kMaxEncodedFrame;
  ProcessResult r = runProcess(opts, Context::background());
  if (r.error) return tl::unexpected(*r.error);
  if (r.out.empty()) return std::optional<PreviewSample>();
  return PreviewSample{PreviewSample::Kind::H264, std::move(r.out)};
}

Result<std::optional<PreviewSample>> Preview::captureAndEncodeFrame(int width, int height, bool encodeHere) {
  if (auto grabbed = grabber_.runGrabberScreenshot(paths_.previewFrame); !grabbed)
    return tl::unexpected(grabbed.error());
  auto frame = encodeFrameFile(width, height, encodeHere);
  ::unlink(paths_.previewFrame.c_str());
  return frame;
}

Result<std::optional<PreviewSample>> Preview::captureAndEncodeFrameFromMpv(int width, int height, bool encodeHere) {
  if (auto shot = mpvScreenshotToFile(paths_.mpvSocket, paths_.previewFrame, false); !shot)
    return tl::unexpected(shot.error());
  auto frame = encodeFrameFile(width, height, encodeHere);
  ::unlink(paths_.previewFrame.c_str());
  return frame;
}

}  // namespace orvella
