// Configuration updates from the gateway, the service restart that follows them, and the
// display orientation.
#include "remote_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>
#include <type_traits>

#include "certificate.hpp"
#include "config.hpp"
#include "config_store.hpp"
#include "playback.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/valuetext.hpp"

namespace orvella {

using namespace std::chrono_literals;

void applyConfigPayload(Config& cfg, const json& payload) {
  for (const ConfigKey& key : kConfigKeys) {
    if (!key.remote) continue;
    const auto it = payload.find(std::string(key.name));
    if (it == payload.end()) continue;
    std::visit(
        [&](auto member) {
          auto& field = cfg.*member;
          using T = std::remove_reference_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string()) field = it->template get<std::string>();
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
            if (it->is_boolean()) field = it->template get<bool>();
          } else if (it->is_number()) {
            const double v = std::trunc(it->template get<double>());
            // Out-of-range numbers saturate rather than wrap.
            field = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int32_t>(v);
          }
        },
        key.field);
  }
}

Status ConfigStore::updateConfigFromPayload(const std::optional<json>& payload) {
  if (!payload || payload->is_null()) return fail("payload is nil");
  const std::string path = getConfigPath();
  // The update's base is the file as stored, not the running record.
  Config next;
  loadConfigFile(path, next);
  applyConfigPayload(next, *payload);
  ensureCertPathsInGatewaySubdir(next, paths_);
  auto migrated = migrateFlatCertsToGatewaySubdir(next, paths_);
  if (!migrated) {
    logf("Migration flacher Zertifikate: {}", migrated.error().text());
  } else if (*migrated) {
    logLine("Zertifikate für gatewayUrl in Unterordner migriert");
  }
  if (auto st = orvella::saveConfigFile(path, next); !st) return st;
  next.DeviceID = deviceID_;
  replaceConfig(std::move(next));
  logf("✅ Config in {} aktualisiert", path);
  return ok();
}

void ConfigStore::scheduleRestart() {
  auto started = startTask("restart", [] {
    std::this_thread::sleep_for(2s);
    logLine("🔄 Starte orvella-agent neu...");
    ProcessOptions opts;
    opts.argv = {"sudo", "systemctl", "restart", "orvella-agent"};
    // Its output stays out of the agent's log, where every line is one of the agent's own.
    opts.output = ProcessOptions::Output::Discard;
    auto r = runProcess(opts, Context::background());
    if (r.error) logf("⚠️  Neustart fehlgeschlagen: {} (evtl. sudo für systemctl nötig)", r.error->text());
  });
  if (!started) logf("⚠️  Neustart fehlgeschlagen: {} (evtl. sudo für systemctl nötig)", started.error().text());
}

Result<std::optional<int64_t>> decodeDisplayUpdate(std::string_view data) {
  if (data.empty()) return fail("unexpected end of JSON input");
  auto parsed = parseJSON(data);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->is_null()) return std::optional<int64_t>();
  if (!parsed->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into display update", jsonTypeName(*parsed)));
  if (auto id = decodeString(*parsed, "deviceId", "display update"); !id) return tl::unexpected(id.error());
  return decodeInt64(*parsed, "display", "display update");
}

Status ConfigStore::updateDisplayConfig(std::optional<int64_t> display) {
  int64_t value = 1;
  if (display) {
    value = *display;
    logf(
        "📝 Setze Display auf: {} (0=Querformat Standard, 1=Hochformat 90° rechts, 2=Querformat 180°, 3=Hochformat "
        "90° links)",
        value);
  } else {
    logLine("📝 Display war nil, setze auf Hochformat Standard (1)");
  }
  if (value < 0 || value > 3) return fail(fmt::format("invalid display value: {} (must be 0-3)", value));

  const std::string& file = paths_.orientationFile;
  const std::string dir = parentDir(file);
  if (auto st = makeDirs(dir, 0755); !st) return fail(fmt::format("failed to create directory {}", dir), st.error());
  // Written through a temporary file so a power cut never leaves an empty orientation file.
  if (auto st = writeFileAtomic(file, std::to_string(value), 0644); !st)
    return fail(fmt::format("failed to write orientation file {}", file), st.error());
  logf("✅ Display-Orientierung in {} gespeichert: {}", file, value);

  updateConfig([&](Config& cfg) { cfg.Display = static_cast<int32_t>(value); });
  const std::string path = getConfigPath();
  if (auto st = saveConfigFile(path); !st) {
    logf("⚠️  config.json konnte nicht geschrieben werden ({}): {}", path, st.error().text());
  } else {
    logf("✅ Display in {} gespeichert: {}", path, value);
  }

  if (auto st = sendSlideshowCommand(paths_, "reload_display"); !st) {
    logf("⚠️  reload_display an kadrel fehlgeschlagen: {}", st.error().text());
    logLine("ℹ️  kadrel läuft nicht oder Command-Socket nicht erreichbar – Änderung beim nächsten Start");
  } else {
    logLine("📡 reload_display an kadrel gesendet – Display wird sofort aktualisiert");
  }
  return ok();
}

}  // namespace orvella
