#pragma once
// The narrow interfaces through which one component of the agent reaches another. A component
// names in its header which of these it uses; it never touches another component's state or
// locks. The composition root (agent.hpp) hands each component the implementations.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/tls_alert.hpp"

namespace boost::asio {
class io_context;
}

namespace orvella {

struct Message;
struct Command;
struct VPNStatus;
struct LocalPlaylist;

// Writes to the gateway connection (implemented by the gateway session).
class MessageSender {
 public:
  // Hands one envelope over as one text frame, from any thread, without waiting for the
  // connection; "not connected" without a connection.
  virtual Status sendMessage(const Message& msg) = 0;

 protected:
  ~MessageSender() = default;
};

// Hands one text frame exactly as given to the gateway connection, like every other write
// (implemented by the gateway session; for the flat preview signalling messages).
class RawTextSender {
 public:
  // "not connected" without a connection.
  virtual Status sendRawText(const std::string& frame) = 0;

 protected:
  ~RawTextSender() = default;
};

// The connection as the heartbeat sees it (implemented by the gateway session).
class GatewayLink : public MessageSender {
 public:
  // The connected flag is set and a connection exists (both read under the connection lock).
  virtual bool hasLiveConnection() const = 0;
  virtual void setConnected(bool value) = 0;

 protected:
  ~GatewayLink() = default;
};

// Confirms that messages handed to the gateway connection have left the process (for the gateway
// session; sendMessage returns once a message is queued for writing).
class MessageWriteBarrier {
 public:
  // Waits until every message sendMessage accepted so far has been written to the network, the
  // connection ended or failed, or limit passed; true only in the first case.
  virtual bool awaitMessagesWritten(Clock::duration limit) = 0;
  // Hands msg to the current connection like sendMessage, without waiting; when it was taken,
  // written runs on the loop once its frame is in the socket's buffer (true), or once that
  // connection ended or a write failed first (false).
  virtual Status sendMessageConfirmed(const Message& msg, std::function<void(bool written)> written) = 0;

 protected:
  ~MessageWriteBarrier() = default;
};

// Sending the proof-of-play reports still pending (implemented by proof of play).
class PlaybackReportFlusher {
 public:
  // Sends every pending report in order of arrival. Overlapping calls are merged into one pass at
  // a time; returns once a pass that began after the call has ended.
  virtual void tryFlushPlaybackLogs() = 0;
  // The gateway connection ended (closed by either side, reset, judged stalled): reports written
  // to it shortly before may never have been read. Any thread; returns without waiting.
  virtual void gatewayConnectionEnded() {}

 protected:
  ~PlaybackReportFlusher() = default;
};

// The heartbeat loops, one per registered connection (implemented by the heartbeat).
class HeartbeatRunner {
 public:
  // Starts the loop for a connection (a timer of the event loop whose steps run on the blocking
  // pool); it ends when connection ends (the
  // root's end is shutdown). Waits first for the loop of an earlier connection to have ended, so
  // two loops never run at once.
  virtual void startHeartbeatLoop(const Context& root, const Context& connection) = 0;
  // Waits up to limit for a running loop to end; true when none runs.
  virtual bool awaitHeartbeatLoopEnd(Clock::duration limit) = 0;

 protected:
  ~HeartbeatRunner() = default;
};

// How the watch over the slideshow player's liveness stands (implemented by playback).
struct PlayerHealth {
  int restartsLastHour = 0;  // restarts for a hang within the last hour
  std::string lastReason;    // why the last of them happened; empty when none did
  std::optional<std::chrono::system_clock::time_point> lastReportAt;  // the player's last report
};

// The slideshow player's proof-of-play reports as its sign of life (implemented by playback).
class PlayerReportSink {
 public:
  // A report arrived now (on the loop's thread; returns at once).
  virtual void playerReported() = 0;

 protected:
  ~PlayerReportSink() = default;
};

// The player processes as other areas see them (implemented by playback).
class MediaControl {
 public:
  // The liveness watch's figures; never waits.
  virtual PlayerHealth playerHealth() { return {}; }
  // Ends the slideshow and video players; returns when they are gone or ctx ends.
  virtual void stopAllMedia(const Context& ctx) = 0;
  // "image", "video", "mixed", or "" when nothing plays.
  virtual std::string getListPlaying() = 0;

 protected:
  ~MediaControl() = default;
};

// Starting the slideshow player for a playlist (implemented by playback).
class PlayerControl {
 public:
  // Shows playlist, as read from file ("playlist.json" in the playlist directory; the slideshow
  // player shows the stored playlist itself); an empty playlist shows the black screen. Runs in
  // the caller's task.
  virtual void playList(const Context& ctx, const LocalPlaylist& playlist, const std::string& file) = 0;
  // The recorded slideshow player lives and was started for exactly this playlist.
  virtual bool showsPlaylist(const LocalPlaylist& /*playlist*/) { return false; }

 protected:
  ~PlayerControl() = default;
};

// Synchronising the playlist and restarting playback (implemented by playlist synchronisation).
class PlaylistSyncer {
 public:
  // Overlapping calls are merged; returns once a run that began after the call has finished.
  virtual void syncPlaylistAndPlay(const Context& ctx) = 0;
  // The synchronisation of a new connection (after its registration): as syncPlaylistAndPlay,
  // but a player that already shows the unchanged playlist may be left running.
  virtual void syncAfterConnect(const Context& ctx) { syncPlaylistAndPlay(ctx); }
  // The first connection attempt since the start failed with why (connection task; returns at
  // once): a gateway that could not be reached lets the stored playlist play meanwhile.
  virtual void firstConnectFailed(const Error& /*why*/, const Context& /*ctx*/) {}

 protected:
  ~PlaylistSyncer() = default;
};

// The TV's power state over HDMI-CEC (implemented by the CEC poller).
class TvPower {
 public:
  // Asks the TV now and returns (and keeps) the answer.
  virtual bool refreshCECPowerStatus() = 0;
  // The last polled answer; never waits for the TV.
  virtual bool getCECPowerStatus() const = 0;

 protected:
  ~TvPower() = default;
};

// Screen capture with the screen-grab tool (implemented by the screen capture component).
class ScreenGrabber {
 public:
  // Grabs the screen into file as PNG; one grab of the process at a time.
  virtual Status runGrabberScreenshot(const std::string& file) = 0;

 protected:
  ~ScreenGrabber() = default;
};

// The VPN's state (implemented by the VPN component).
class VpnStatusSource {
 public:
  // Connected only while tailscale runs and has an IPv4 address; never fails.
  virtual VPNStatus getTailscaleStatus() = 0;

 protected:
  ~VpnStatusSource() = default;
};

// Joining the VPN (implemented by the VPN component).
class VpnControl {
 public:
  // Joins the VPN unless it is up; logs every failure it returns.
  virtual Status ensureVPNProvisioned() = 0;
  // The VPN's state now; never fails (a problem reads as not connected).
  virtual VPNStatus getTailscaleStatus() = 0;
  // Leaves the VPN.
  virtual Status leaveVPN() = 0;

 protected:
  ~VpnControl() = default;
};

// Obtaining the device's client certificate (implemented by enrollment).
class CertificateEnroller {
 public:
  virtual Status requestCertificate() = 0;
  // Before every connection attempt (connection task): keeps the stored identity consistent and
  // renews a certificate that is due or has ended. Never removes the identity.
  virtual void beforeConnect() {}
  // The gateway ended the TLS handshake of a connection attempt with alert (connection task); one
  // that calls the client certificate expired makes the next attempt renew.
  virtual void handshakeRefused(TLSAlert /*alert*/) {}
  // Starts, once, the renewal that runs while connected, as a timer of loop; reconnect is called
  // (from a task) after a new certificate was stored, so the next connection uses it.
  virtual void watchRenewal(boost::asio::io_context& /*loop*/, std::function<void()> /*reconnect*/) {}

 protected:
  ~CertificateEnroller() = default;
};

// Running a gateway command to its result (implemented by commands).
class CommandExecutor {
 public:
  // Starts the command on the loop's thread and returns at once; its "command_result" is sent when
  // the command's handler has it.
  virtual void executeCommand(const Command& cmd, const Context& ctx) = 0;
  // Sends the "command_result" of a command that could not be run, with error as its text.
  virtual void rejectCommand(const Command& cmd, const std::string& error) = 0;

 protected:
  ~CommandExecutor() = default;
};

// The live preview as the message loop sees it (implemented by the preview).
class PreviewSignals {
 public:
  // The remote peer's answer; ignored without a session.
  virtual void OnPreviewAnswer(const std::string& sdp) = 0;
  // A remote candidate as decoded (an object, or a string that holds one); ignored without a session.
  virtual void OnPreviewICE(const ordered_json& candidate) = 0;

 protected:
  ~PreviewSignals() = default;
};

// The live preview as command dispatch sees it (implemented by the preview).
class PreviewControl {
 public:
  // Each returns the command's result ("success", and "message" or "error").
  virtual json executeStartPreview(const Command& cmd, int width, int height) = 0;
  virtual json executeStopPreview(const Command& cmd) = 0;

 protected:
  ~PreviewControl() = default;
};

// The process-wide shutdown flag: once set, no player is (re)started. Owned by the composition
// root; every component that consults it gets this object.
class ShutdownFlag {
 public:
  bool isShuttingDown() const {
    std::lock_guard lk(mutex_);
    return shuttingDown_;
  }
  void setShuttingDown(bool value) {
    std::lock_guard lk(mutex_);
    shuttingDown_ = value;
  }

 private:
  mutable std::mutex mutex_;  // guards shuttingDown_
  bool shuttingDown_ = false;
};

}  // namespace orvella
