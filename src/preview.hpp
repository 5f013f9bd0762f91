#pragma once
// The live preview: one WebRTC session at a time that streams the screen as H.264 at 5 frames per
// second for at most 30 s, signalled through the gateway. The media side (GStreamer's webrtcbin,
// and the picture encoder) runs in the helper program orvella-preview, one process per session:
// the agent never loads GStreamer, idle memory does not grow because the preview exists, and
// everything a session used is returned when its process ends.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

inline constexpr std::chrono::milliseconds kPreviewFramePeriod{200};
inline constexpr std::chrono::seconds kPreviewMaxDuration{30};
inline constexpr std::chrono::seconds kPreviewErrorInterval{10};
inline constexpr int kPreviewFPS = 5;

// One flat signalling message as written on the connection: "type", "timestamp" and "deviceId",
// then fields (a key of fields replaces the base one), all at top level in byte-wise key order,
// one JSON text followed by a line feed. Values keep their own key order.
std::string encodePreviewSignal(const std::string& type, const std::string& timestamp, const std::string& deviceID,
                                const ordered_json& fields);

// A local candidate ("candidate:..." in SDP attribute form) in its JSON form, keys in this order:
// "candidate", "sdpMid" "", "sdpMLineIndex" 0, "usernameFragment" null.
ordered_json localCandidateJSON(const std::string& candidate);

// A remote candidate as the helper takes it: {"candidate": TEXT, "sdpMLineIndex": N}. The value is
// a candidate object, or a JSON string holding one; keys match without regard to letter case.
// Errors read like the JSON decoder's ("json: cannot unmarshal number into ICECandidateInit field
// candidate of type string").
Result<ordered_json> parseRemoteCandidate(const ordered_json& value);

// The "preview_error" fields for the playing kind.
struct PreviewErrorFields {
  std::string reason, message, hint;
};
PreviewErrorFields previewErrorFields(const std::string& kind);

// The hint logged once per session when the grab tool cannot reach the display.
inline constexpr const char* kPreviewSessionHint =
    "Hinweis: Für Live-Preview bei laufendem Desktop den Agent in derselben Session starten (nicht als "
    "systemd-Dienst), z.B. im Terminal: ./orvella-agent";
// Whether a frame's failure calls for that hint: the grab tool (not the video player's screenshot)
// could not take the frame buffer.
bool sessionHintFits(const Error& frameError, const std::string& kind);

// The encoder command for one picture when the helper cannot encode: ffmpeg with libx264, exactly
// width x height, 4:2:0 (so every WebRTC peer can decode it), one frame to standard output.
std::vector<std::string> previewEncoderArgs(const std::string& ffmpeg, const std::string& input, int width,
                                            int height);

// At most one error report per interval. Not thread-safe: the owner guards it.
class PreviewErrorThrottle {
 public:
  explicit PreviewErrorThrottle(Clock::duration interval = kPreviewErrorInterval) : interval_(interval) {}
  // Whether an error at now is reported (none yet, or the last one more than the interval ago);
  // *first tells whether it is the first report since the last reset.
  bool shouldReport(Clock::time_point now, bool* first);
  void reset() { last_.reset(); }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

// The tick after a frame whose tick was due at scheduled and which ended at now: ticks that fell
// due while the frame was being made are not made up.
Clock::time_point nextPreviewTick(Clock::time_point scheduled, Clock::time_point now, Clock::duration period);

// One session's peer connection: the helper process and the pipes to it (in preview.cpp).
class PreviewPeer;

// One frame for the track: a PNG picture that the helper encodes itself, or an encoded H.264 frame.
struct PreviewSample {
  enum class Kind { Picture, H264 } kind = Kind::H264;
  std::string bytes;
};

// The live preview. Owns: the session state under previewMutex_ (the peer connection with its
// track, the stop signal, the active flag and the claim of a start in progress), the error-report
// time under previewErrorMutex_ (taken inside previewMutex_ only by previewStop), one capture task
// per session. Uses: RawTextSender (signalling), MediaControl (what plays, commands to the slideshow
// player), ScreenGrabber (grabs under the grab lock).
class Preview final : public PreviewSignals, public PreviewControl {
 public:
  Preview(boost::asio::io_context& loop, const Paths& paths, std::string deviceID, RawTextSender& sender,
          MediaControl& media, ScreenGrabber& grabber);
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  json executeStartPreview(const Command& cmd, int width, int height) override;
  json executeStopPreview(const Command& cmd) override;
  // Ends the current session, if any, with the log line "Preview beendet".
  void previewStop();
  // Writes one flat signalling message; dropped without a connection, write failures ignored.
  void sendPreviewSignaling(const std::string& type, const ordered_json& fields);
  void OnPreviewAnswer(const std::string& sdp) override;
  void OnPreviewICE(const ordered_json& candidate) override;

  // The frames of one session: a ticker of the loop every frame period, each frame made in a task,
  // until stop ends; and a timer of the loop that stops the session at its time limit.
  void startPreviewCapture(int width, int height, std::shared_ptr<PreviewPeer> track, Context stop,
                           std::string kind);
  // One frame with the grab tool, or through the player's mpv socket while a video plays; no
  // sample (and no error) when the encoder gave nothing.
  Result<std::optional<PreviewSample>> captureAndEncodeFrame(int width, int height, bool encodeHere);
  Result<std::optional<PreviewSample>> captureAndEncodeFrameFromMpv(int width, int height, bool encodeHere);

  // The helper program: next to the agent's own binary, else the installed one.
  std::string helperPath() const;

 private:
  Result<std::optional<PreviewSample>> encodeFrameFile(int width, int height, bool encodeHere);
  void reportPreviewError(const Error& err, const std::string& kind);
  void endClaim();

  boost::asio::io_context& loop_;
  const Paths& paths_;
  const std::string deviceID_;
  RawTextSender& sender_;
  MediaControl& media_;
  ScreenGrabber& grabber_;

  std::mutex previewMutex_;  // guards the four fields below; held only briefly, never while waiting
  bool previewActive_ = false;
  bool starting_ = false;  // a start holds the claim from its check until it is active or failed
  std::shared_ptr<PreviewPeer> previewPeerConnection_;
  std::optional<Context> previewStopSignal_;

  std::mutex previewErrorMutex_;  // guards lastPreviewErrorAt_
  PreviewErrorThrottle lastPreviewErrorAt_;
};

}  // namespace orvella
