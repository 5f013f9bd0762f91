#include "preview.hpp"

#include <gtest/gtest.h>

#include <mutex>


using namespace orvella;
using namespace std::chrono_literals;

TEST(PreviewSignal, FlatObjectInByteOrder) {
  ordered_json offer = ordered_json::object();
  offer["sdp"] = "v=0\r\n<a>&";
  offer["sdpType"] = "offer";
  EXPECT_EQ(encodePreviewSignal("preview_offer", "2026-12-15T20:00:00.5+01:00", "pi-1", offer),
            R"({"deviceId":"pi-1","sdp":"v=0\r\n\u003ca\u003e\u0026","sdpType":"offer",)"
            R"("timestamp":"2026-12-15T20:00:00.5+01:00","type":"preview_offer"})"
            "\n");

  // The candidate object keeps its own key order inside the sorted message; a field replaces a
  // base key of the same name.
  ordered_json ice = ordered_json::object();
  ice["candidate"] = localCandidateJSON("candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host");
  ice["deviceId"] = "other";
  EXPECT_EQ(encodePreviewSignal("preview_ice", "T", "pi-1", ice),
            R"({"candidate":{"candidate":"candidate:1 1 UDP 2015363327 10.0.0.5 40000 typ host","sdpMid":"",)"
            R"("sdpMLineIndex":0,"usernameFragment":null},"deviceId":"other","timestamp":"T","type":"preview_ice"})"
            "\n");
}

TEST(PreviewSignal, RemoteCandidateForms) {
  const std::string want = R"({"candidate":"candidate:7 1 udp 5 127.0.0.1 9 typ host","sdpMLineIndex":0})";
  const std::string object = R"({"candidate":"candidate:7 1 udp 5 127.0.0.1 9 typ host","sdpMid":"0",)"
                             R"("sdpMLineIndex":0,"usernameFragment":"ab"})";
  struct Case {
    ordered_json value;
    std::string result;  // the helper's form, or the error text
  };
  const Case cases[] = {
      {ordered_json::parse(object), want},
      {ordered_json(object), want},  // the same object inside a JSON string
      {ordered_json::parse(R"({"CANDIDATE":"candidate:7 1 udp 5 127.0.0.1 9 typ host","SdpMLineIndex":null})"), want},
      {ordered_json::parse(R"({"candidate":"candidate:x","sdpMLineIndex":1})"),
       R"({"candidate":"candidate:x","sdpMLineIndex":1})"},
      {ordered_json(), R"({"candidate":"","sdpMLineIndex":0})"},
      {ordered_json::parse(R"({"candidate":5})"),
       "json: cannot unmarshal number into ICECandidateInit field candidate of type string"},
      {ordered_json::parse(R"({"candidate":"c","sdpMLineIndex":-1})"),
       "json: cannot unmarshal number -1 into ICECandidateInit field sdpMLineIndex of type uint16"},
      {ordered_json::parse("[1]"), "json: cannot unmarshal array into ICECandidateInit"},
      {ordered_json("\"text\""), "json: cannot unmarshal string into ICECandidateInit"},
  };
  for (const auto& c : cases) {
    auto got = parseRemoteCandidate(c.value);
    EXPECT_EQ(got ? encodeJSON(*got) : got.error().text(), c.result) << c.value.dump();
  }
  EXPECT_FALSE(parseRemoteCandidate(ordered_json("{not json")));
}

TEST(PreviewErrors, ThrottleReportsAtMostEveryTenSeconds) {
  PreviewErrorThrottle throttle;
  const auto t0 = Clock::time_point{} + 1h;
  // A failure on every 200 ms tick for 25 s: reported at 0, 10.2 and 20.4 s.
  std::vector<int64_t> reportedAt;
  std::vector<bool> firsts;
  for (int64_t ms = 0; ms <= 25000; ms += 200) {
    bool first = false;
    if (throttle.shouldReport(t0 + std::chrono::milliseconds(ms), &first)) {
      reportedAt.push_back(ms);
      firsts.push_back(first);
    }
  }
  EXPECT_EQ(reportedAt, (std::vector<int64_t>{0, 10200, 20400}));
  EXPECT_EQ(firsts, (std::vector<bool>{true, false, false}));
  throttle.reset();
  bool first = false;
  EXPECT_TRUE(throttle.shouldReport(t0 + 20500ms, &first));
  EXPECT_TRUE(first);
}

TEST(PreviewErrors, FieldsPerKind) {
  const auto video = previewErrorFields("video");
  EXPECT_EQ(video.reason, "grabber_failed");
  EXPECT_EQ(video.message, "Vorschau während Video nicht verfügbar.");
  const auto image = previewErrorFields("image");
  EXPECT_EQ(image.message, "Vorschau nicht verfügbar: Display wird von einer anderen Session genutzt.");
  EXPECT_NE(image.hint.find("(z.\xE2\x80\xAF" "B. aus dem Installationsverzeichnis)."), std::string::npos);
  EXPECT_EQ(previewErrorFields("mixed").hint, image.hint);
}

// The session hint follows the grab tool's code, never the words of a text.
TEST(PreviewErrors, SessionHintFollowsTheCode) {
  const Error coded(ScreenErrc::NoFrameBufferAccess, "sudo sceneclip: exit status 1");
  const Error wrapped("frame", coded);
  const Error wordOnly("sudo sceneclip: exit status 1 (stderr: drmPrimeHandleToFD failed: Permission denied)");
  EXPECT_TRUE(sessionHintFits(coded, "image"));
  EXPECT_TRUE(sessionHintFits(wrapped, "mixed"));
  EXPECT_FALSE(sessionHintFits(coded, "video")) << "the video player's screenshot needs no session";
  EXPECT_FALSE(sessionHintFits(wordOnly, "image"));
}

TEST(PreviewCapture, TicksThatFellDueAreNotMadeUp) {
  const auto t0 = Clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds endedAfter, next;
  } cases[] = {{50ms, 200ms}, {199ms, 200ms}, {200ms, 400ms}, {450ms, 600ms}, {1000ms, 1200ms}};
  for (auto c : cases) EXPECT_EQ(nextPreviewTick(t0, t0 + c.endedAfter, 200ms), t0 + c.next) << c.endedAfter.count();
}

TEST(PreviewCapture, EncoderCommandGivesFourTwoZero) {
  EXPECT_EQ(previewEncoderArgs("/usr/bin/ffmpeg", "/tmp/orvella-preview-frame.png", 960, 540),
            (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-loglevel", "error", "-i",
                                      "/tmp/orvella-preview-frame.png", "-vf", "scale=960:540", "-vframes", "1",
                                      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                      "zerolatency", "-f", "h264", "pipe:1"}));
}

namespace {

struct Neighbours : RawTextSender, MediaControl, ScreenGrabber {
  std::mutex m;
  std::vector<std::string> sent;
  std::string playing;
  int grabs = 0;
  Status sendRawText(const std::string& frame) override {
    std::lock_guard lk(m);
    sent.push_back(frame);
    return ok();
  }
  void stopAllMedia(const Context&) override {}
  std::string getListPlaying() override { return playing; }
  Status runGrabberScreenshot(const std::string&) override {
    ++grabs;
    return ok();
  }
};

}  // namespace

TEST(PreviewSession, NothingHappensWithoutASession) {
  Neighbours n;
  const Paths paths = Paths::under("/nonexistent");
  boost::asio::io_context loop;
  Preview preview(loop, paths, "pi-unit", n, n, n);
  Command cmd;
  cmd.CommandID = "c1";

  auto started = preview.executeStartPreview(cmd, 640, 360);
  EXPECT_EQ(started["success"], false);
  EXPECT_EQ(started["error"], "Preview nur bei laufender Playlist verfügbar");
  // Answers and candidates without a session are dropped without a word.
  preview.OnPreviewAnswer("v=0");
  preview.OnPreviewICE(ordered_json(5));
  auto stopped = preview.executeStopPreview(cmd);
  EXPECT_EQ(stopped["success"], true);
  EXPECT_EQ(stopped["commandId"], "c1");
  EXPECT_FALSE(stopped.contains("error"));
  EXPECT_TRUE(n.sent.empty());
  EXPECT_EQ(n.grabs, 0);

  // A helper that cannot be started: the start fails with the peer connection's text and the next
  // start is not refused as running.
  n.playing = "video";
  auto failed = preview.executeStartPreview(cmd, 640, 360);
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("WebRTC PeerConnection: ")) << failed.dump();
  EXPECT_TRUE(preview.executeStartPreview(cmd, 640, 360)["error"].get<std::string>().starts_with("WebRTC"));
}
