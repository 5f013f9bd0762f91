#pragma once
// The one Agent of the process: created by the entry point, shared by reference with every task,
// never destroyed before exit. State is grouped per area; each lock sits next to what it guards.
// No operation holds two of the agent's locks at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/wsconn.hpp"
#include "types.hpp"

namespace orvella {

struct Message;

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

  // ---- shutdown ----
  bool isShuttingDown() const;
  void setShuttingDown(bool value);

  // ---- tasks ----
  // Starts a concurrent task that runs until fn returns; the process may exit while it still runs.
  void startTask(std::function<void()> fn);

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
};

}  // namespace orvella
