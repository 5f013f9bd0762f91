// Configuration updates from the gateway, the service restart that follows them, and the
// display orientation.
#include "remoteconfig.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "agent.hpp"
#include "certificate.hpp"
#include "config.hpp"
#include "media.hpp"
#include "support/fileutil.hpp"
#include "support/gofmt.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "websocket.hpp"

namespace orvella {

using namespace std::chrono_literals;

void applyConfigPayload(Config& cfg, const json& payload) {
  auto str = [&](const char* key, std::string& field) {
    if (auto it = payload.find(key); it != payload.end() && it->is_string()) field = it->get<std::string>();
  };
  auto flag = [&](const char* key, auto&& set) {
    if (auto it = payload.find(key); it != payload.end() && it->is_boolean()) set(it->get<bool>());
  };
  str("gatewayUrl", cfg.GatewayURL);
  str("displayName", cfg.DisplayName);
  str("certFile", cfg.CertFile);
  str("keyFile", cfg.KeyFile);
  str("caFile", cfg.CAFile);
  str("softwareVersion", cfg.SoftwareVersion);
  flag("tpm", [&](bool v) { cfg.TPM = v; });
  if (auto it = payload.find("displayOutput"); it != payload.end() && it->is_number()) {
    const double v = std::trunc(it->get<double>());
    // Out-of-range numbers saturate rather than wrap.
    cfg.DisplayOutput = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int32_t>(v);
  }
  flag("testMode", [&](bool v) { cfg.TestMode = v; });
  flag("debug", [&](bool v) { cfg.Debug = v; });
}

Status Agent::updateConfigFromPayload(const std::optional<json>& payload) {
  if (!payload || payload->is_null()) return fail("payload is nil");
  const std::string path = getConfigPath();
  // The update's base is the file as stored, not the running record.
  Config next;
  loadConfigFile(path, next);
  applyConfigPayload(next, *payload);
  ensureCertPathsInGatewaySubdir(next, paths);
  auto migrated = migrateFlatCertsToGatewaySubdir(next, paths);
  if (!migrated) {
    logf("Migration flacher Zertifikate: {}", migrated.error().text());
  } else if (*migrated) {
    logLine("Zertifikate für gatewayUrl in Unterordner migriert");
  }
  if (auto st = orvella::saveConfigFile(path, next); !st) return st;
  next.DeviceID = deviceID;
  replaceConfig(std::move(next));
  logf("✅ Config in {} aktualisiert", path);
  return ok();
}

void Agent::scheduleRestart() {
  startTask([] {
    std::this_thread::sleep_for(2s);
    logLine("🔄 Starte orvella-agent neu...");
    ProcessOptions opts;
    opts.argv = {"sudo", "systemctl", "restart", "orvella-agent"};
    // Its output stays out of the agent's log, where every line is one of the agent's own.
    opts.output = ProcessOptions::Output::Discard;
    auto r = runProcess(opts, Context::background());
    if (r.error) logf("⚠️  Neustart fehlgeschlagen: {} (evtl. sudo für systemctl nötig)", r.error->text());
  });
}

void Agent::handleUpdateConfig(const Message& msg) {
  std::optional<json> payload;
  Status decoded = ok();
  if (msg.Data.empty()) {
    decoded = fail("unexpected end of JSON input");
  } else if (auto parsed = parseJSON(msg.Data); !parsed) {
    decoded = tl::unexpected(parsed.error());
  } else if (!parsed->is_object() && !parsed->is_null()) {
    decoded = fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                               jsonTypeName(*parsed)));
  } else if (parsed->is_object()) {
    payload = json::parse(parsed->dump());
  }
  if (!decoded) {
    logf("Failed to unmarshal update_config: {}", decoded.error().text());
    sendUpdateConfigResult(false, decoded.error().text());
    return;
  }
  logf("📝 update_config empfangen: {}", payload ? goJSONValue(*payload) : std::string("map[]"));
  if (auto st = updateConfigFromPayload(payload); !st) {
    logf("Fehler beim Aktualisieren der Config: {}", st.error().text());
    sendUpdateConfigResult(false, st.error().text());
    return;
  }
  sendUpdateConfigResult(true, "");
  scheduleRestart();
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

void Agent::handleDisplayUpdate(const Message& msg) {
  auto display = decodeDisplayUpdate(msg.Data);
  if (!display) {
    logf("Failed to unmarshal display_update: {}", display.error().text());
    return;
  }
  logf("🖥️  Display-Update empfangen: display={}", *display ? std::to_string(**display) : std::string("<nil>"));
  if (auto st = updateDisplayConfig(*display); !st) {
    logf("Fehler beim Aktualisieren der Display-Config: {}", st.error().text());
  } else {
    logLine("✅ Display-Config erfolgreich aktualisiert (Echtzeit)");
  }
}

Status Agent::updateDisplayConfig(std::optional<int64_t> display) {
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

  const std::string& file = paths.orientationFile;
  const std::string dir = file.substr(0, file.rfind('/'));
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

  if (auto st = sendSlideshowCommand(paths, "reload_display"); !st) {
    logf("⚠️  reload_display an kadrel fehlgeschlagen: {}", st.error().text());
    logLine("ℹ️  kadrel läuft nicht oder Command-Socket nicht erreichbar – Änderung beim nächsten Start");
  } else {
    logLine("📡 reload_display an kadrel gesendet – Display wird sofort aktualisiert");
  }
  return ok();
}

}  // namespace orvella
