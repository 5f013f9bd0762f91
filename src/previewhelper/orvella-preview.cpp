// orvella-preview: the media side of one live-preview session, started by the agent per session so
// that nothing of GStreamer is ever loaded into the agent itself and everything a session used is
// returned when this process ends. A crash in the media stack ends only this process.
//
// Usage: orvella-preview WIDTH HEIGHT
//
// Requests arrive on stdin, each as a header line "VERB LENGTH\n" followed by LENGTH bytes:
//   track    create the H.264 track and add it to the peer connection (send only)
//   offer    create the offer and set it as local description
//   answer   the remote answer's SDP text
//   ice      a remote candidate: the JSON object {"candidate": "candidate:...", "sdpMLineIndex": N}
//   png      one screen picture: decoded, scaled to exactly WIDTH x HEIGHT, encoded as one
//            independently decodable H.264 frame and written to the track (needs "encoder")
//   h264     one encoded frame (Annex B with its parameter sets), written to the track as it is
// track, offer, png and h264 are answered with one reply line; answer and ice report failures only.
// End of stdin ends the process.
//
// Lines on stdout, one JSON object each:
//   {"type":"ready","encoder":true|false}           once at start: whether "png" can be used
//   {"type":"fatal","error":"..."}                  the peer connection could not be created; exit 1
//   {"type":"reply","to":VERB,"error":"...","step":"...","sdp":"...","bytes":N}  error empty on success
//   {"type":"ice","candidate":"candidate:...","sdpMLineIndex":N}  a local candidate (trickle ICE)
//   {"type":"error","op":"SetRemoteDescription"|"AddICECandidate","error":"..."}
#include <glib-unix.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr GstClockTime kFrameDuration = 200 * GST_MSECOND;
constexpr std::size_t kMaxRequest = 64u << 20;
constexpr auto kPromiseLimit = 10s;
constexpr auto kEncodeLimit = 2s;  // a picture the decoder refuses costs at most this

std::mutex outMutex;  // one whole line per write, from the main thread and webrtcbin's threads

void emit(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lk(outMutex);
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // the agent is gone
    at += static_cast<std::size_t>(n);
  }
}

// The error text of a promise reply ("" when it holds none).
std::string replyError(const GstStructure* reply) {
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
  }
  return "";
}

// Waits for a promise of webrtcbin with a limit; true when it was answered.
class PromiseWait {
 public:
  PromiseWait() : promise_(gst_promise_new_with_change_func(&PromiseWait::changed, this, nullptr)) {}
  ~PromiseWait() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }
  // The error text of the answer ("" on success; webrtcbin answers some requests without a
  // structure), and the answer's structure when it has one.
  std::string wait(const GstStructure** reply = nullptr) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kPromiseLimit, [this] { return done_; })) return "no answer from the WebRTC stack";
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return "request not answered";
    const GstStructure* r = gst_promise_get_reply(promise_);
    if (reply) *reply = r;
    return r ? replyError(r) : "";
  }

 private:
  static void changed(GstPromise*, gpointer self) {
    auto* w = static_cast<PromiseWait*>(self);
    std::lock_guard lk(w->mu_);
    w->done_ = true;
    w->cv_.notify_all();
  }
  GstPromise* promise_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Session {
  int width = 0, height = 0;
  GstElement* pipeline = nullptr;  // appsrc ! h264parse ! rtph264pay ! webrtcbin
  GstElement* webrtc = nullptr;
  GstElement* track = nullptr;     // the appsrc fed with whole encoded frames
  GstElement* encoder = nullptr;   // appsrc(png) ! pngdec ! videoscale ! videoconvert ! x264enc ! appsink
  GstElement* pngSrc = nullptr;
  GstElement* h264Sink = nullptr;
  guint64 encoded = 0;
  GMainLoop* loop = nullptr;
  std::string pending;  // unread request bytes
};

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer) {
  if (!candidate || !*candidate) return;  // end of gathering
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  emit({{"type", "ice"}, {"candidate", text}, {"sdpMLineIndex", mline}});
}

bool hasFactories(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    GstElementFactory* f = gst_element_factory_find(n);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

std::optional<std::string> createPeerConnection(Session& s) {
  if (!hasFactories({"webrtcbin", "appsrc", "h264parse", "rtph264pay", "nicesrc"}))
    return "GStreamer elements missing (webrtcbin, appsrc, h264parse, rtph264pay, nice)";
  s.pipeline = gst_pipeline_new("preview");
  s.webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!s.pipeline || !s.webrtc) return "webrtcbin could not be created";
  // No STUN and no TURN server: only the device's own addresses are offered.
  g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
  g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), nullptr);
  if (gst_element_set_state(s.pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return "pipeline does not start";
  return std::nullopt;
}

// The track and its transceiver. Returns the failing step ("track" or "addtrack") and its text.
std::optional<std::pair<std::string, std::string>> addTrack(Session& s) {
  GError* err = nullptr;
  GstElement* bin = gst_parse_bin_from_description(
      "appsrc name=track is-live=true do-timestamp=true format=time "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "rtph264pay config-interval=-1 pt=96 aggregate-mode=zero-latency ! "
      "capsfilter caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000\"",
      TRUE, &err);
  if (!bin) {
    std::string text = err ? err->message : "cannot build the track";
    if (err) g_error_free(err);
    return std::pair{std::string("track"), text};
  }
  s.track = gst_bin_get_by_name(GST_BIN(bin), "track");
  gst_bin_add(GST_BIN(s.pipeline), bin);
  GstPad* src = gst_element_get_static_pad(bin, "src");
  GstPad* sink = gst_element_request_pad_simple(s.webrtc, "sink_%u");
  const bool linked = src && sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (sink && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
    g_object_set(sink, "msid", "orvella", nullptr);
  if (src) gst_object_unref(src);
  if (sink) gst_object_unref(sink);
  if (!linked) return std::pair{std::string("addtrack"), std::string("cannot link the track to webrtcbin")};

  GArray* transceivers = nullptr;
  g_signal_emit_by_name(s.webrtc, "get-transceivers", &transceivers);
  if (!transceivers || transceivers->len == 0) {
    if (transceivers) g_array_unref(transceivers);
    return std::pair{std::string("addtrack"), std::string("no transceiver")};
  }
  auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, 0);
  // H.264 only, so the offer can be made before the first frame has negotiated the stream's caps.
  // No profile-level-id (a value that differs from the stream's parameter sets breaks decoding);
  // packetization mode 1, because large frames go out fragmented.
  GstCaps* prefs = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,packetization-mode=(string)1");
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  g_array_unref(transceivers);
  if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::pair{std::string("addtrack"), std::string("pipeline does not play")};
  return std::nullopt;
}

bool createEncoder(Session& s) {
  if (!hasFactories({"pngdec", "videoscale", "videoconvert", "x264enc", "appsink"})) return false;
  // Exactly the session's size (add-borders=false stretches instead of keeping the aspect ratio),
  // 4:2:0, every frame a key frame with its parameter sets, no look-ahead: one frame in, one out.
  const std::string desc =
      "appsrc name=png format=time caps=image/png,framerate=5/1 ! pngdec ! videoscale add-borders=false ! "
      "video/x-raw,width=" + std::to_string(s.width) + ",height=" + std::to_string(s.height) +
      ",pixel-aspect-ratio=1/1 ! videoconvert ! video/x-raw,format=I420 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1 bframes=0 byte-stream=true ! "
      "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! "
      "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
      "appsink name=h264 sync=false";
  GError* err = nullptr;
  s.encoder = gst_parse_launch(desc.c_str(), &err);
  if (err) g_error_free(err);
  if (!s.encoder) return false;
  s.pngSrc = gst_bin_get_by_name(GST_BIN(s.encoder), "png");
  s.h264Sink = gst_bin_get_by_name(GST_BIN(s.encoder), "h264");
  if (gst_element_set_state(s.encoder, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
  return s.pngSrc && s.h264Sink;
}

// The first error message waiting on the encoder's bus, if any.
std::string encoderBusError(Session& s) {
  GstBus* bus = gst_element_get_bus(s.encoder);
  std::string text;
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    if (text.empty() && err) text = err->message;
    if (err) g_error_free(err);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return text;
}

// Writes one whole encoded frame to the track; the duration is the frame period.
std::string writeSample(Session& s, GstBuffer* buf) {
  if (!s.track) {
    gst_buffer_unref(buf);
    return "no track";
  }
  GST_BUFFER_DURATION(buf) = kFrameDuration;
  const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(s.track), buf);
  return r == GST_FLOW_OK ? "" : std::string("push: ") + gst_flow_get_name(r);
}

json handleFrame(Session& s, const std::string& verb, std::string data) {
  json reply = {{"type", "reply"}, {"to", verb}, {"error", ""}, {"bytes", 0}};
  GstBuffer* in = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
  gst_buffer_fill(in, 0, data.data(), data.size());
  if (verb == "h264") {
    reply["bytes"] = data.size();
    if (auto e = writeSample(s, in); !e.empty()) {
      reply["error"] = e;
      reply["step"] = "write";
    }
    return reply;
  }
  if (!s.encoder) {
    gst_buffer_unref(in);
    reply["error"] = "no encoder";
    reply["step"] = "encode";
    return reply;
  }
  GST_BUFFER_PTS(in) = s.encoded * kFrameDuration;
  GST_BUFFER_DURATION(in) = kFrameDuration;
  ++s.encoded;
  if (gst_app_src_push_buffer(GST_APP_SRC(s.pngSrc), in) != GST_FLOW_OK) {
    reply["error"] = "encoder does not take the picture";
    reply["step"] = "encode";
    return reply;
  }
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(s.h264Sink),
                                                   std::chrono::nanoseconds(kEncodeLimit).count());
  if (!sample) {
    std::string why = encoderBusError(s);
    reply["error"] = why.empty() ? "encoder produced no frame" : why;
    reply["step"] = "encode";
    // A failed decode leaves the encoder in an error state; a fresh one takes the next picture.
    gst_element_set_state(s.encoder, GST_STATE_NULL);
    gst_object_unref(s.pngSrc);
    gst_object_unref(s.h264Sink);
    gst_object_unref(s.encoder);
    s.encoder = s.pngSrc = s.h264Sink = nullptr;
    createEncoder(s);
    return reply;
  }
  GstBuffer* out = gst_sample_get_buffer(sample);
  reply["bytes"] = gst_buffer_get_size(out);
  GstBuffer* copy = gst_buffer_copy(out);
  gst_sample_unref(sample);
  if (gst_buffer_get_size(copy) == 0) {
    gst_buffer_unref(copy);
    return reply;
  }
  GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  if (auto e = writeSample(s, copy); !e.empty()) {
    reply["error"] = e;
    reply["step"] = "write";
  }
  return reply;
}

json handleOffer(Session& s) {
  json reply = {{"type", "reply"}, {"to", "offer"}, {"error", ""}};
  PromiseWait created;
  g_signal_emit_by_name(s.webrtc, "create-offer", nullptr, created.get());
  const GstStructure* r = nullptr;
  std::string failed = created.wait(&r);
  GstWebRTCSessionDescription* offer = nullptr;
  if (failed.empty() && r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (!offer) {
    reply["error"] = failed.empty() ? "no offer" : failed;
    reply["step"] = "createoffer";
    return reply;
  }
  PromiseWait set;
  g_signal_emit_by_name(s.webrtc, "set-local-description", offer, set.get());
  if (auto e = set.wait(); !e.empty()) {
    reply["error"] = e;
    reply["step"] = "setlocal";
  } else {
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    reply["sdp"] = text;
    g_free(text);
  }
  gst_webrtc_session_description_free(offer);
  return reply;
}

void handleAnswer(Session& s, const std::string& sdpText) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdpText.data()), sdpText.size(), sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    emit({{"type", "error"}, {"op", "SetRemoteDescription"}, {"error", "SDP does not parse"}});
    return;
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  PromiseWait set;
  g_signal_emit_by_name(s.webrtc, "set-remote-description", answer, set.get());
  if (auto e = set.wait(); !e.empty())
    emit({{"type", "error"}, {"op", "SetRemoteDescription"}, {"error", e}});
  gst_webrtc_session_description_free(answer);
}

void handleIce(Session& s, const std::string& text) {
  json c = json::parse(text, nullptr, false);
  if (!c.is_object() || !c.contains("candidate") || !c["candidate"].is_string()) {
    emit({{"type", "error"}, {"op", "AddICECandidate"}, {"error", "invalid candidate"}});
    return;
  }
  const std::string cand = c["candidate"].get<std::string>();
  if (cand.empty()) return;  // the remote's end of candidates: nothing to add
  guint mline = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_unsigned()
                    ? c["sdpMLineIndex"].get<guint>()
                    : 0;
  g_signal_emit_by_name(s.webrtc, "add-ice-candidate", mline, cand.c_str());
}

void handleRequest(Session& s, const std::string& verb, std::string payload) {
  if (verb == "track") {
    json reply = {{"type", "reply"}, {"to", "track"}, {"error", ""}};
    if (auto failed = addTrack(s)) {
      reply["step"] = failed->first;
      reply["error"] = failed->second;
    }
    emit(reply);
  } else if (verb == "offer") {
    emit(handleOffer(s));
  } else if (verb == "answer") {
    handleAnswer(s, payload);
  } else if (verb == "ice") {
    handleIce(s, payload);
  } else if (verb == "png" || verb == "h264") {
    emit(handleFrame(s, verb, std::move(payload)));
  } else {
    emit({{"type", "error"}, {"op", "request"}, {"error", "unknown request " + verb}});
  }
}

// Takes every whole request out of the pending bytes.
bool drainRequests(Session& s) {
  for (;;) {
    const auto nl = s.pending.find('\n');
    if (nl == std::string::npos) return s.pending.size() < 256;
    const std::string header = s.pending.substr(0, nl);
    const auto blank = header.find(' ');
    if (blank == std::string::npos) return false;
    const std::string verb = header.substr(0, blank);
    char* end = nullptr;
    const unsigned long long len = std::strtoull(header.c_str() + blank + 1, &end, 10);
    if (len > kMaxRequest || *end != '\0') return false;
    if (s.pending.size() < nl + 1 + len) return true;
    std::string payload = s.pending.substr(nl + 1, len);
    s.pending.erase(0, nl + 1 + len);
    handleRequest(s, verb, std::move(payload));
  }
}

gboolean onStdin(gint fd, GIOCondition, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    g_main_loop_quit(s.loop);
    return G_SOURCE_REMOVE;
  }
  s.pending.append(buf, static_cast<std::size_t>(n));
  if (!drainRequests(s)) {
    g_main_loop_quit(s.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Session s;
  if (argc != 3 || (s.width = std::atoi(argv[1])) <= 0 || (s.height = std::atoi(argv[2])) <= 0) {
    std::fprintf(stderr, "usage: orvella-preview WIDTH HEIGHT\n");
    return 2;
  }
  if (auto failed = createPeerConnection(s)) {
    emit({{"type", "fatal"}, {"error", *failed}});
    return 1;
  }
  const bool encoder = createEncoder(s);
  emit({{"type", "ready"}, {"encoder", encoder}});

  s.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, &s);
  g_main_loop_run(s.loop);

  gst_element_set_state(s.pipeline, GST_STATE_NULL);
  if (s.encoder) gst_element_set_state(s.encoder, GST_STATE_NULL);
  return 0;
}
