#include "config_store.hpp"

#include "config.hpp"

namespace orvella {

ConfigStore::ConfigStore(Config initial, const Paths& paths, std::string explicitConfigFile)
    : paths_(paths),
      deviceID_(initial.DeviceID),
      explicitConfigFile_(std::move(explicitConfigFile)),
      config_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> ConfigStore::config() const {
  std::lock_guard lk(mutex_);
  return config_;
}

void ConfigStore::replaceConfig(Config next) {
  auto published = std::make_shared<const Config>(std::move(next));
  std::lock_guard lk(mutex_);
  config_ = std::move(published);
}

void ConfigStore::updateConfig(const std::function<void(Config&)>& change) {
  // Updates come from one task at a time, so copy-change-publish needs no lock around the whole
  // step; the pointer swap itself is guarded.
  Config next = *config();
  change(next);
  replaceConfig(std::move(next));
}

std::string ConfigStore::getConfigPath() const { return orvella::getConfigPath(explicitConfigFile_, paths_); }

Status ConfigStore::saveConfigFile(const std::string& path) const { return orvella::saveConfigFile(path, *config()); }

}  // namespace orvella
