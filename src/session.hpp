#pragma once
// The gateway session: the GatewaySession component (connection, registration, run loop, message
// loop) and its pure rules, testable alone.
#include <chrono>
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
#include "support/liveness.hpp"
#include "support/paths.hpp"
#include "support/task.hpp"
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
// and the read of "ready"), the connected flag, the registration state and the reconnect back-off
// (run loop only), the message loop. Uses: the configuration store; CertificateEnroller
// (certificates before a connection), VpnControl (provisioning after registration),
// PlaybackReportFlusher (pending proof-of-play reports after registration), PlaylistSyncer (synchronisation after
// registration and on "playlist_updated"), CommandExecutor (gateway commands), HeartbeatRunner (one heartbeat loop per
// registered connection), PreviewSignals (answers and candidates for the live preview). Implements MessageSender
// for every other component, GatewayLink for the heartbeat, MessageWriteBarrier for proof of play and
// RawTextSender for the preview's signalling.
class GatewaySession final : public GatewayLink, public MessageWriteBarrier, public RawTextSender {
 public:
  GatewaySession(ConfigStore& config, const Paths& paths, CertificateEnroller& enroller, VpnControl& vpn,
                 PlaybackReportFlusher& playbackReports, PlaylistSyncer& playlists, CommandExecutor& commands,
                 HeartbeatRunner& heartbeats, PreviewSignals& preview);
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
  // The run loop: keeps the device attached to the gateway until ctx ends.
  void run(const Context& ctx);
  void messageLoop(const Context& ctx);
  void handleMessage(const Message& msg, const Context& ctx);
  void sendUpdateConfigResult(bool success, const std::string& error);
  // The run loop's progress, message loop included (it runs in the run loop's task); beats at
  // every step and while waiting for a message or a reconnection. Read by the service watchdog.
  Liveness& liveness() { return liveness_; }
  // What the last "ready" said (run loop only; for diagnostics and tests).
  RegistrationState serverRegistration() const { return server_; }

 private:
  // Files or confirms a registration request and logs the outcome with the given texts.
  void logRegistrationRequest(const std::string& pendingWithID, const std::string& pendingWithoutID);
  void handleUpdateConfig(const Message& msg);
  void handleDisplayUpdate(const Message& msg);
  // Writes what is queued (briefly), then closes and clears the connection. Requires connMutex_.
  void closeLocked();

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

  Liveness liveness_;

  // Only the run loop touches these.
  ReconnectBackoff backoff_;
  RegistrationState server_;

  // Creates the command tasks, so the message loop never waits on thread creation. Declared last:
  // it ends first, while the neighbours its failure answers use still exist.
  TaskStarter commandStarter_{"command-starter"};
};

}  // namespace orvella
