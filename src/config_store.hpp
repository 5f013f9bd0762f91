#pragma once
// Configuration store: the live configuration record, the file it is saved to, and the changes
// that arrive from the gateway (configuration update with restart, display orientation).
//
// Owns: the published record and its lock. Uses: the slideshow player's command socket
// (sendSlideshowCommand of playback.*, "reload_display" after an orientation change), reached
// through its path; no other component.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

class ConfigStore {
 public:
  // explicitConfigFile: the file named on the command line, "" when none.
  ConfigStore(Config initial, const Paths& paths, std::string explicitConfigFile);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A consistent snapshot of the live configuration. The record is immutable once published:
  // updates build a new one and swap it in whole, so readers in other tasks never see a half-update.
  std::shared_ptr<const Config> config() const;
  void replaceConfig(Config next);
  // Applies change to a copy of the live record and publishes the copy. Changes come from one task
  // at a time (start-up, then the message loop).
  void updateConfig(const std::function<void(Config&)>& change);
  // The configuration file that writes go to (the one start-up read; see config.hpp).
  std::string getConfigPath() const;
  Status saveConfigFile(const std::string& path) const;

  // Merges an "update_config" payload into the configuration file, saves it and installs the result.
  Status updateConfigFromPayload(const std::optional<json>& payload);
  // Restarts the agent's service 2 s later, in a task of its own.
  void scheduleRestart();
  // Stores the display orientation (file, configuration) and tells the slideshow player.
  Status updateDisplayConfig(std::optional<int64_t> display);

 private:
  const Paths& paths_;
  const std::string deviceID_;
  const std::string explicitConfigFile_;
  mutable std::mutex mutex_;  // guards the config_ pointer only, never held while working with it
  std::shared_ptr<const Config> config_;
};

}  // namespace orvella
