#pragma once
// The gateway session: the GatewaySession component (connection, registration, reconnect back-off,
// message handling) and its pure rules, testable alone.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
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

// The gateway session. Owns: the connection (its pointer and the connected flag under a lock that
// is held for nothing but reading or setting them; writes are handed to the connection's loop and
// never wait), the session's state machine with the reconnect back-off, the registration state,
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
  // Hands one envelope to the connection as one text frame, from any thread, and returns without
  // waiting; "not connected" without a connection (or before its "ready" was read), the
  // connection's error once it is closed or when the message's lane is full (the lane of each
  // type is listed in session.cpp).
  Status sendMessage(const Message& msg) override;
  // Hands one text frame over as it stands (the flat preview messages), like sendMessage.
  Status sendRawText(const std::string& frame) override;
  // Waits for the frames queued on the current connection; false without a connection (what was
  // queued on an earlier one was dropped with it, or never written).
  bool awaitMessagesWritten(Clock::duration limit) override;
  // Hands msg over like sendMessage, and the connection that took it calls written.
  Status sendMessageConfirmed(const Message& msg, std::function<void(bool)> written) override;
  std::shared_ptr<WebSocketConnection> connection() const;
  void setConnection(std::shared_ptr<WebSocketConnection> conn);

  // ---- session ----
  // Makes sure certificates exist, asks the bootstrap endpoint, dials the WebSocket; on success
  // the session holds the new connection.
  Status connect(const Context& ctx);
  Result<RegistrationState> ensureRegistrationRequest(const std::string& host, bool local);
  // Reads the gateway's first message (at most 5 s); nothing is sent on the connection meanwhile.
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

  // The session's states, every one on the loop. The steps of an attempt that wait (the dial,
  // "ready", registration, pending reports, the playlist synchronisation) run in one task, which
  // reports each step it reaches; the loop owns the state, the back-off timer and the handling of
  // the connection's messages.
  enum class State {
    Dialing,          // certificates, bootstrap request, dial
    AwaitingReady,    // reading the gateway's first message (its 5 s are the read's deadline)
    Registering,      // sending "register"
    FlushingReports,  // proof-of-play reports that waited for a connection
    Synchronising,    // the playlist synchronisation before any message is read
    Connected,        // the connection's messages are handled
    Ending,           // the connection ended; its heartbeat loop is ending
    BackingOff,       // waiting for the next attempt
    Stopped,          // shutdown
  };
  static const char* stateName(State s);

 private:
  // Files or confirms a registration request and logs the outcome with the given texts.
  void logRegistrationRequest(const std::string& pendingWithID, const std::string& pendingWithoutID);
  // The handlers of handleMessage's table, one per message type (both preview signals share one).
  void onAck(const Message& msg, const Context& ctx);
  void onPing(const Message& msg, const Context& ctx);
  void onGatewayError(const Message& msg, const Context& ctx);
  void onCommand(const Message& msg, const Context& ctx);
  void onUpdateConfig(const Message& msg, const Context& ctx);
  void onDisplayUpdate(const Message& msg, const Context& ctx);
  void onPreviewSignal(const Message& msg, const Context& ctx);
  void onPlaylistUpdated(const Message& msg, const Context& ctx);
  // Loop only. Runs work (the part of a configuration message that waits for files or sockets; null
  // for none) in a task, then answer with its outcome back on the loop. One at a time, in the order
  // queued, so the changes and their answers keep the order of the messages.
  void queueConfigWork(std::function<Status()> work, std::function<void(const Status&)> answer);
  void runConfigWork();
  // Writes what is queued (briefly), then closes conn, which the session no longer holds.
  void closeAfterFlush(const std::shared_ptr<WebSocketConnection>& conn);
  Status send(OutgoingFrame frame, const std::string& what);

  // Loop only: the state machine (its transitions are listed in session.cpp).
  // Moves to next when the table allows it (anything else is logged and ignored; nothing leaves
  // Stopped) and starts what the new state does.
  void enter(State next);
  // Entering Dialing: one attempt, in a task, which reports its steps and its outcome.
  void dial();
  // Attempt task only: reports that the attempt has reached step.
  void reached(State step);
  // The attempt's outcome: Dialing (again at once), BackingOff or Connected.
  void attemptEnded(State outcome);
  // Entering BackingOff: arms the back-off timer with the wait after a lost connection or after a
  // failed attempt.
  void backOff(bool afterLost);
  // A renewed certificate: ends a back-off wait with an attempt at once, or closes the connection.
  void reconnectNow();
  // Entering Connected: the connection's messages come to onFrame.
  void startMessages();
  void onFrame(Result<std::string> frame);
  // Entering Stopped.
  void stop(State previous);
  // Entering Ending: ends the heartbeat loop in a task, then BackingOff.
  void endConnection();
  // Attempt task only: one attempt, from the dial to the heartbeat's start; returns its outcome.
  State establish(const Context& ctx);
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

  // Guards conn_, connected_ and awaitingReady_, and is held only to read or set them: never while
  // calling into the connection or waiting.
  mutable std::mutex connMutex_;
  std::shared_ptr<WebSocketConnection> conn_;
  bool connected_ = false;
  bool awaitingReady_ = false;  // waitForReady is reading the connection's first message

  // Handed between the attempt tasks and the loop, one at a time (each hand-over is a post or a
  // task start): never touched by two threads at once.
  ReconnectBackoff waits_;
  RegistrationState server_;
  std::optional<Context> connectionCtx_;  // the current connection's; cancelled when it ends
  bool firstAttemptDone_ = false;         // the first connection attempt since the start has ended

  // Loop only.
  State state_ = State::Dialing;  // start() begins with the first attempt
  std::optional<Context> runCtx_;  // the root context, set by start()
  boost::asio::steady_timer backOff_{loop_};  // BackingOff's
  std::optional<std::stop_callback<std::function<void()>>> stopWatch_;

  struct ConfigWork {
    std::function<Status()> work;
    std::function<void(const Status&)> answer;
  };
  std::deque<ConfigWork> configWork_;  // loop only
  bool configWorkRunning_ = false;     // loop only
};

}  // namespace orvella
