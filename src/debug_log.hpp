#pragma once
// The optional debug log file: lines are appended while the configuration's Debug is set.
//
// Owns: nothing (each line opens, appends and closes). Uses: the configuration store.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "config_store.hpp"
#include "support/paths.hpp"

namespace orvella {

class DebugLog {
 public:
  DebugLog(const ConfigStore& config, const Paths& paths) : config_(config), paths_(paths) {}

  // Appends one line, stamped with the current time, while Debug is set; never fails.
  template <typename... Args>
  void debugLogf(fmt::format_string<Args...> format, Args&&... args) const {
    if (config_.config()->Debug) writeDebugLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void writeDebugLine(std::string_view message) const;

 private:
  const ConfigStore& config_;
  const Paths& paths_;
};

}  // namespace orvella
