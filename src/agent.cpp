#include "agent.hpp"

#include <thread>

#include "config.hpp"
#include "websocket.hpp"

namespace orvella {

Agent::Agent(Config config, Paths paths_, Context rootCtx_, std::string explicitConfigFile_)
    : deviceID(config.DeviceID),
      paths(std::move(paths_)),
      rootCtx(std::move(rootCtx_)),
      explicitConfigFile(std::move(explicitConfigFile_)),
      config_(std::make_shared<const Config>(std::move(config))) {}

std::shared_ptr<const Config> Agent::config() const {
  std::lock_guard lk(configMutex_);
  return config_;
}

void Agent::replaceConfig(Config next) {
  auto published = std::make_shared<const Config>(std::move(next));
  std::lock_guard lk(configMutex_);
  config_ = std::move(published);
}

void Agent::updateConfig(const std::function<void(Config&)>& change) {
  // Updates come from one task at a time (start-up, then the message loop), so copy-change-publish
  // needs no lock around the whole step; the pointer swap itself is guarded.
  Config next = *config();
  change(next);
  replaceConfig(std::move(next));
}

std::string Agent::getConfigPath() const { return orvella::getConfigPath(explicitConfigFile, paths); }

Status Agent::saveConfigFile(const std::string& path) const { return orvella::saveConfigFile(path, *config()); }

void Agent::setConnected(bool value) {
  std::lock_guard lk(connMutex);
  connected = value;
}

bool Agent::isConnected() const {
  std::lock_guard lk(connMutex);
  return connected;
}

void Agent::closeConnection() {
  std::lock_guard lk(connMutex);
  if (conn) {
    conn->close();
    conn.reset();
  }
}

void Agent::disconnect() {
  std::lock_guard lk(connMutex);
  if (conn) {
    conn->close();
    conn.reset();
  }
  connected = false;
}

Status Agent::sendMessage(const Message& msg) { return sendRaw(encodeMessage(msg)); }

Status Agent::sendRaw(std::string_view frame) {
  std::lock_guard lk(connMutex);
  if (!conn) return fail("not connected");
  return conn->writeText(frame);
}

std::shared_ptr<WebSocketConnection> Agent::connection() const {
  std::lock_guard lk(connMutex);
  return conn;
}

void Agent::setConnection(std::shared_ptr<WebSocketConnection> c) {
  std::lock_guard lk(connMutex);
  conn = std::move(c);
}

bool Agent::isShuttingDown() const {
  std::lock_guard lk(shutdownMutex);
  return shuttingDown;
}

void Agent::setShuttingDown(bool value) {
  std::lock_guard lk(shutdownMutex);
  shuttingDown = value;
}

void Agent::startTask(std::function<void()> fn) {
  // Tasks are detached: the process ends at the end of shutdown whatever they are doing, and
  // shutdown never waits on a task that might hang.
  std::thread(std::move(fn)).detach();
}

}  // namespace orvella
