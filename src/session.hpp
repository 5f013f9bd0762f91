#pragma once
// The gateway session: the GatewaySession component (connection, registration, reconnect back-off,
// message handling) and its pure rules, testable alone.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config_store.hpp"
#include "reconnect_backoff.hpp"
#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/wsconn.hpp"
#include "types.hpp"
#include "vpn.hpp"

namespace orvella {

// What the bootstrap endpoint or the gateway's "ready" said about this device.
struct RegistrationState {
  bool registered = false;
  bool pending = false;
  std::string requestID;
};

// Back-off after a failed attempt: twice the delay, at most 60 s (5, 10, 20, 40, 60, 60, ...).

// Hardware facts of the "register" message; absent values leave their keys out.
struct HardwareFacts {
  std::optional<int> cores;  // logical processors
  std::string cpu;           // model name of the first processor
  std::optional<int64_t> ramMiB;
  std::string platform;  // distribution identifier
};
HardwareFacts readHardwareFacts(const Paths& paths);

// The "register" payload, keys in byte order.
json buildRegisterData(const std::string& deviceID, const Config& cfg, const std::string& ip, const HardwareFacts& hw,
                       const VPNStatus& vpn, bool tpm);

// The "data" of "preview_answer" or "preview_ice" as the message loop decodes it (null gives an
// empty object); an error names what did not decode.
Result<ordered_json> decodePreviewSignal(const std::string& type, std::string_view data);

// The bootstrap endpoint's answer (status 2xx already checked).
Result<RegistrationState> parseBootstrapResponse(std::string_view body);

// The gateway session. Owns: the connection with its lock (connMutex_ also serialises every write
// and the read of "ready"), the connected flag, the registration state and the reconnect back-off,
// the handling of messages. Uses: the configuration store; CertificateEnroller
// (certificates before a connection), VpnControl (provisioning after registration),
// PlaybackReportFlusher (pending proof-of-play reports after registration), PlaylistSyncer (synchronisation after
// registration and on "playlist_updated"), CommandExecutor (gateway commands), HeartbeatRunner (one heartbeat loop per
// registered connection), PreviewSignals (answers and candidates for the live preview). Implements MessageSender
// for every other component, GatewayLink for the heartbeat, MessageWriteBarrier for proof of play and
// RawTextSender for the preview's signalling.
class GatewaySession final : public GatewayLink, public MessageWriteBarrier, public RawTextSender {
 public:
  GatewaySession(boost::asio::io_context& loop, ConfigStore& config, const Paths& paths,
                 CertificateEnroller& enroller, VpnControl& vpn, PlaybackReportFlusher& playbackReports,
                 PlaylistSyncer& playlists, CommandExecutor& commands, HeartbeatRunner& heartbeats,
                 PreviewSignals& preview);
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // ---- connection ----
  void setConnected(bool value) override;
  bool isConnected() const;
  bool hasLiveConnection() const override;
  // Closes the network connection at once (no close frame) and clears it; connected unchanged.
  void closeConnection();
  // Like closeConnection, and sets connected to false, under one hold of the connection lock.
  void disconnect();
  // Writes one envelope as one text frame while holding the connection lock; "not connected"
  // without a connection.
  Status sendMessage(const Message& msg) override;
  // Writes one text frame as it stands, under the connection lock (the flat preview messages).
  Status sendRawText(const std::string& frame) override;
  // Waits for the frames queued on the current connection; false without a connection (what was
  // queued on an earlier one was dropped with it, or never written).
  bool awaitMessagesWritten(Clock::duration limit) override;
  std::shared_ptr<WebSocketConnection> connection() const;
  void setConnection(std::shared_ptr<WebSocketConnection> conn);

  // ---- session ----
  // Makes sure certificates exist, asks the bootstrap endpoint, dials the WebSocket; on success
  // the session holds the new connection.
  Status connect(const Context& ctx);
  Result<RegistrationState> ensureRegistrationRequest(const std::string& host, bool local);
  // Reads the gateway's first message (at most 5 s) while holding the connection lock.
  Status waitForReady();
  // Sends the "register" message ("register" itself is a reserved word here).
  Status registerDevice();
  // Keeps the device attached to the gateway until ctx ends: each attempt (dial, "ready",
  // registration, pending reports, playlist synchronisation) runs in a task; the loop then
  // handles the connection's messages one by one, in order, and waits out the reconnect back-off
  // on a timer. Returns at once; the loop runs it.
  void start(const Context& ctx);
  // Handles one message of the gateway; on the loop's thread, where it never waits (what waits
  // goes to a task).
  void handleMessage(const Message& msg, const Context& ctx);
  void sendUpdateConfigResult(bool success, const std::string& error);
  // What the last "ready" said (attempts only; for diagnostics and tests).
  RegistrationState serverRegistration() const { return server_; }

 private:
  // Files or confirms a registration request and logs the outcome with the given texts.
  void logRegistrationRequest(const std::string& pendingWithID, const std::string& pendingWithoutID);
  void handleUpdateConfig(const Message& msg);
  void handleDisplayUpdate(const Message& msg);
  // Writes what is queued (briefly), then closes conn, which the session no longer holds.
  void closeAfterFlush(const std::shared_ptr<WebSocketConnection>& conn);

  // How an attempt ended: try again at once, after the back-off (lengthened or not), or with a
  // registered connection whose messages the loop now handles.
  enum class Attempt { Again, BackOff, BackOffLonger, Messages };
  // Loop only.
  void attempt(const Context& ctx);
  void afterAttempt(const Context& ctx, Attempt outcome);
  void backOff(const Context& ctx, bool longer);
  // Ends a back-off wait with an attempt at once, or closes the connection there is.
  void reconnectNow(const Context& ctx);
  void startMessages(const Context& ctx);
  void onFrame(const Context& ctx, Result<std::string> frame);
  void onShutdown(const Context& ctx);
  void endConnection(const Context& ctx);
  // Attempt task only: one attempt, from the dial to the heartbeat's start.
  Attempt establish(const Context& ctx);
  // Task only: ends the connection's heartbeat loop, then reports the connection lost.
  void connectionEnded();
  // Starts a step that waits in a task; onFailure runs on the caller's thread when none starts.
  void runStep(const char* name, std::function<void()> step, std::function<void()> onFailure);

  boost::asio::io_context& loop_;
  ConfigStore& config_;
  const Paths& paths_;
  const std::string deviceID_;
  CertificateEnroller& enroller_;
  VpnControl& vpn_;
  PlaybackReportFlusher& playbackReports_;
  PlaylistSyncer& playlists_;
  CommandExecutor& commands_;
  HeartbeatRunner& heartbeats_;
  PreviewSignals& preview_;

  mutable std::mutex connMutex_;  // guards conn_ and connected_; held for every write to the connection
  std::shared_ptr<WebSocketConnection> conn_;
  bool connected_ = false;

  // Handed between the attempt tasks and the loop, one at a time (each hand-over is a post or a
  // task start): never touched by two threads at once.
  ReconnectBackoff waits_;
  RegistrationState server_;
  std::optional<Context> connectionCtx_;  // the current connection's; cancelled when it ends

  // Loop only.
  boost::asio::steady_timer backOff_{loop_};
  bool backingOff_ = false;  // backOff_ is armed and its attempt still to come
  bool receiving_ = false;  // the current connection's messages are handled
  std::optional<std::stop_callback<std::function<void()>>> stopWatch_;
};

}  // namespace orvella
