#pragma once
// The one Agent of the process: created by the entry point, shared by reference with every task,
// never destroyed before exit. State is grouped per area; each lock sits next to what it guards.
// No operation holds two of the agent's locks at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "media.hpp"
#include "playlist.hpp"
#include "support/log.hpp"
#include "support/wsconn.hpp"
#include "types.hpp"

namespace orvella {

struct Message;
struct Command;
struct VPNProvision;

// What the bootstrap endpoint said about this device.
struct RegistrationState {
  bool registered = false;
  bool pending = false;
  std::string requestID;
};

class Agent {
 public:
  Agent(Config config, Paths paths, Context rootCtx, std::string explicitConfigFile);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- configuration ----
  // A consistent snapshot of the live configuration. The record is immutable once published:
  // updates build a new one and swap it in whole, so readers in other tasks never see a half-update.
  std::shared_ptr<const Config> config() const;
  void replaceConfig(Config next);
  // Applies change to a copy of the live record and publishes the copy.
  void updateConfig(const std::function<void(Config&)>& change);
  // The configuration file that writes go to (the one start-up read; see config.hpp).
  std::string getConfigPath() const;
  Status saveConfigFile(const std::string& path) const;

  // ---- gateway connection ----
  void setConnected(bool value);
  bool isConnected() const;
  // Closes the network connection at once (no close frame) and clears conn; connected unchanged.
  void closeConnection();
  // Like closeConnection, and sets connected to false, under one hold of connMutex.
  void disconnect();
  // Writes one envelope as one text frame while holding connMutex; "not connected" without conn.
  Status sendMessage(const Message& msg);
  // Writes an already-encoded frame under connMutex (the flat preview signalling messages).
  Status sendRaw(std::string_view frame);
  std::shared_ptr<WebSocketConnection> connection() const;
  void setConnection(std::shared_ptr<WebSocketConnection> conn);

  // ---- gateway session ----
  // Makes sure certificates exist, asks the bootstrap endpoint, dials the WebSocket; on success
  // conn holds the new connection.
  Status connect(const Context& ctx);
  Result<RegistrationState> ensureRegistrationRequest(const std::string& host, bool local);
  // Reads the gateway's first message (at most 5 s) while holding connMutex.
  Status waitForReady();
  // Sends the "register" message ("register" itself is a reserved word here).
  Status registerDevice();
  // The run loop: keeps the device attached to the gateway until ctx ends.
  void run(const Context& ctx);
  void messageLoop(const Context& ctx);
  void handleMessage(const Message& msg, const Context& ctx);
  void sendUpdateConfigResult(bool success, const std::string& error);

  // ---- enrollment ----
  // Obtains a client certificate (TPM-resident key when allowed and usable, else a software key).
  Status requestCertificate();
  // Writes a PEM CSR for the device, signed inside the TPM by the persistent key at handle.
  Status createCSRWithTPM(const std::string& handle, const std::string& csrPath);
  // Enrollment with an OpenSSL software key; the key file then holds the PEM key.
  Status requestCertificateFallback();

  // ---- remote configuration and orientation ----
  // Merges the payload into the configuration file, saves it and installs the result.
  Status updateConfigFromPayload(const std::optional<json>& payload);
  // Restarts the agent's service 2 s later, in a task of its own.
  void scheduleRestart();
  Status updateDisplayConfig(std::optional<int64_t> display);

  // ---- commands ----
  void executeCommand(const Command& cmd, const Context& ctx);
  // Handlers: each takes the whole command and returns a fresh CommandResult (see commands.hpp).
  json executeShellCommand(const Command& cmd);
  json executeAgentUpgradeCommand(const Command& cmd);
  json executeSystemCommand(const Command& cmd);
  json executeSwitchTVCommand(const Command& cmd);
  json executeSwitchVPNCommand(const Command& cmd);
  json executePlayVideo(const Command& cmd, const Context& ctx);
  json executeStopVideo(const Command& cmd, const Context& ctx);
  json executeScreenshot(const Command& cmd);
  // Grabs the screen into file as PNG with the screen-grab tool. Blocks while another grab of the
  // process runs (screenshot command, watchdog, preview). Success means the tool exited with 0.
  Status runGrabberScreenshot(const std::string& file);
  // Joins the VPN unless it is up; logs every failure it returns.
  Status ensureVPNProvisioned();
  Result<VPNProvision> fetchVPNPreAuthKey();
  // Starts the TV power poll loop (every 30 s until ctx ends) and returns at once.
  void startCECPoller(const Context& ctx);
  // Asks the TV now, stores the answer for getCECPowerStatus and returns it.
  bool refreshCECPowerStatus();
  // The last polled answer; false before the first poll has finished. Never waits for the TV.
  bool getCECPowerStatus() const;

 private:
  mutable std::shared_mutex cecMutex;  // guards cecPowerOn and cecStatePresent; never held while cec-client runs
  bool cecPowerOn = false;
  bool cecStatePresent = false;
  std::mutex grabberMutex;  // held for the whole run of the screen-grab tool

 public:

  // ---- shutdown ----
  bool isShuttingDown() const;
  void setShuttingDown(bool value);

  // ---- tasks ----
  // Starts a concurrent task that runs until fn returns; the process may exit while it still runs.
  void startTask(std::function<void()> fn);

  // ---- playlist and playback ----
  // Backend client. Each call reads GatewayURL and builds its TLS configuration and client afresh.
  Result<std::string> getPlaylistHash();
  Result<std::vector<PlaylistItem>> getPlaylist();
  Result<std::vector<PlaylistItem>> getDefaultPlaylist();
  Result<std::optional<ordered_json>> getPlaylistMetadata();
  // Local storage; directory and hash file are chosen afresh at every call.
  std::string getPlaylistDir() const;
  std::string getPlaylistHashFile() const;
  std::string loadLocalPlaylistHash() const;
  void saveLocalPlaylistHash(const std::string& hash) const;
  Status saveLocalPlaylist(const std::vector<PlaylistItem>& items, const std::optional<ordered_json>& metadata) const;
  // Synchronisation, then playback. Overlapping calls are merged (PlaybackState::syncs): a call
  // returns once a run that began after it has finished.
  void syncPlaylistAndPlay(const Context& ctx);
  void syncPlaylist();
  Status syncPlaylistFiles(const std::vector<PlaylistItem>& items) const;
  // Player starts; overlapping starts are serialised and the latest request wins.
  void playList(const Context& ctx);
  void playImageList(const LocalPlaylist& playlist);
  void showBlackScreen(const Context& ctx);
  // Supervision: ends the slideshow and video players; what is playing.
  void stopAllMedia(const Context& ctx);
  std::string getListPlaying();
  int getKadrelPID() const;
  // Appends one line to the debug log while Debug is set; never fails.
  template <typename... Args>
  void debugLogf(fmt::format_string<Args...> format, Args&&... args) const {
    if (config()->Debug) writeDebugLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void writeDebugLine(std::string_view message) const;

  PlaybackState playback;

  const std::string deviceID;
  const Paths paths;
  const Context rootCtx;
  const std::string explicitConfigFile;

  // Only the run loop touches these.
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(5);
  bool serverRegistered = false;
  bool serverRequestPending = false;
  std::string serverRequestID;

  // Only the heartbeat touches this.
  std::string lastListPlaying;

 private:
  mutable std::mutex configMutex_;  // guards the config_ pointer only, never held while working with it
  std::shared_ptr<const Config> config_;

  mutable std::mutex connMutex;  // guards conn and connected; held for every write to the connection
  std::shared_ptr<WebSocketConnection> conn;
  bool connected = false;

  mutable std::mutex shutdownMutex;  // guards shuttingDown
  bool shuttingDown = false;

  // Files or confirms a registration request and logs the outcome with the given texts.
  void logRegistrationRequest(const std::string& pendingWithID, const std::string& pendingWithoutID);
  void handleUpdateConfig(const Message& msg);
  void handleDisplayUpdate(const Message& msg);
};

}  // namespace orvella
