#include "config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <type_traits>

#include "certificate.hpp"
#include "support/fileutil.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/procfs.hpp"
#include "support/text.hpp"
#include "support/valuetext.hpp"

namespace orvella {
namespace {

constexpr mode_t kConfigFileMode = 0644;
constexpr std::string_view kSixteenZeros = "0000000000000000";

std::string withoutBlanksAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// A decimal integer with an optional sign, nothing else; nullopt otherwise or on overflow.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decoding of the file's object into cfg, key by key, so one wrong-typed value spoils only its
// own field. Returns the first error.
std::optional<Error> decodeConfigObject(const ordered_json& obj, Config& cfg) {
  std::optional<Error> first;
  auto take = [&](const auto& decoded, auto& field) {
    if (!decoded) {
      if (!first) first = decoded.error();
    } else if (*decoded) {
      field = **decoded;
    }
  };
  for (const ConfigKey& key : kConfigKeys) {
    std::visit(
        [&](auto member) {
          auto& field = cfg.*member;
          using T = std::remove_reference_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            take(decodeString(obj, key.name, "Config"), field);
          } else if constexpr (std::is_same_v<T, bool>) {
            take(decodeBool(obj, key.name, "Config"), field);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            take(decodeInt32(obj, key.name, "Config"), field);
          } else if (const ordered_json* v = findKey(obj, key.name); v && v->is_null()) {
            field.reset();  // null: absent, which counts as true
          } else {
            take(decodeBool(obj, key.name, "Config"), field);
          }
        },
        key.field);
  }
  return first;
}

// One command-line option: every option of the agent takes a string value.
struct Option {
  const char* name;
  const char* usage;
  std::string* target;
  std::string defaultValue;
};

std::string usageText(std::string_view programName, const std::vector<Option>& options) {
  std::string text = fmt::format("Usage of {}:\n", programName);
  for (const Option& opt : options) {
    text += fmt::format("  -{} string\n    \t{}", opt.name, opt.usage);
    if (!opt.defaultValue.empty()) text += " (default " + goQuote(opt.defaultValue) + ")";
    text += "\n";
  }
  return text;
}

enum class FlagOutcome { Done, Help, Error };

// Option parsing as the usual single- and double-dash rules: "-name value", "-name=value",
// "--name ...", parsing ends at the first argument that is not an option or after "--".
FlagOutcome parseOptions(const std::vector<std::string>& args, std::vector<Option>& options, std::string& error) {
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return FlagOutcome::Done;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return FlagOutcome::Done;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + arg;
      return FlagOutcome::Error;
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto opt = std::find_if(options.begin(), options.end(), [&](const Option& o) { return name == o.name; });
    if (opt == options.end()) {
      if (name == "help" || name == "h") return FlagOutcome::Help;
      error = "flag provided but not defined: -" + name;
      return FlagOutcome::Error;
    }
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      error = "flag needs an argument: -" + name;
      return FlagOutcome::Error;
    }
    *opt->target = *value;
  }
  return FlagOutcome::Done;
}

}  // namespace

const std::array<ConfigKey, 15> kConfigKeys = {{
    {"gatewayUrl", &Config::GatewayURL, ConfigKey::Written::Always, true},
    {"certFile", &Config::CertFile, ConfigKey::Written::Always, true},
    {"keyFile", &Config::KeyFile, ConfigKey::Written::Always, true},
    {"caFile", &Config::CAFile, ConfigKey::Written::Always, true},
    {"displayName", &Config::DisplayName, ConfigKey::Written::Always, true},
    {"softwareVersion", &Config::SoftwareVersion, ConfigKey::Written::Always, true},
    {"tpm", &Config::TPM, ConfigKey::Written::Always, true},
    {"display", &Config::Display, ConfigKey::Written::Never, false},
    {"displayOutput", &Config::DisplayOutput, ConfigKey::Written::NonZero, true},
    {"testMode", &Config::TestMode, ConfigKey::Written::NonZero, true},
    {"debug", &Config::Debug, ConfigKey::Written::NonZero, true},
    {"wdBlackScreen", &Config::WdBlackScreen, ConfigKey::Written::Positive, false},
    {"tpmOwnerAuth", &Config::TPMOwnerAuth, ConfigKey::Written::NotDefault, false},
    {"insecureLocalGateway", &Config::InsecureLocalGateway, ConfigKey::Written::NonZero, false},
    {"fixedReconnectWaits", &Config::FixedReconnectWaits, ConfigKey::Written::NonZero, false},
}};

std::string findExplicitConfigFile(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-config" && i + 1 < args.size()) return args[i + 1];
    if (arg.size() > 8 && arg.starts_with("-config=")) return arg.substr(8);
  }
  return "";
}

std::optional<std::string> findStartupConfigFile(const std::string& explicitFile, const Paths& paths) {
  if (!explicitFile.empty()) return explicitFile;
  for (const std::string* candidate : {&paths.agentConfigFile, &paths.etcConfigFile, &paths.localConfigFile}) {
    if (fileExists(*candidate)) return *candidate;
  }
  return std::nullopt;
}

std::string getConfigPath(const std::string& explicitFile, const Paths& paths) {
  return findStartupConfigFile(explicitFile, paths).value_or(paths.etcConfigFile);
}

void loadConfigFile(const std::string& path, Config& cfg) {
  auto content = readFile(path);
  if (!content) {
    logf("Warning: Could not read config file {}: {}", path, content.error().text());
    return;
  }
  auto parsed = parseJSON(*content);
  if (!parsed) {
    logf("Warning: Could not parse config file {}: {}", path, parsed.error().text());
    return;
  }
  std::optional<Error> err;
  if (parsed->is_object()) {
    err = decodeConfigObject(*parsed, cfg);
  } else if (!parsed->is_null()) {  // a bare null decodes into nothing, without complaint
    err = Error(fmt::format("json: cannot unmarshal {} into Config", jsonTypeName(*parsed)));
  }
  if (err) {
    logf("Warning: Could not parse config file {}: {}", path, err->text());
    return;
  }
  logf("Loaded config from {}", path);
}

std::string configFileJSON(const Config& cfg) {
  json obj = json::object();  // std::map keys: written in ascending byte order
  const Config defaults;
  for (const ConfigKey& key : kConfigKeys) {
    std::visit(
        [&](auto member) {
          const auto& value = cfg.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          bool write = key.written == ConfigKey::Written::Always;
          if constexpr (std::is_same_v<T, std::string>) {
            write = write || (key.written == ConfigKey::Written::NotDefault && value != defaults.*member);
            if (write) obj[std::string(key.name)] = value;
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (write) obj[std::string(key.name)] = value.value_or(true);
          } else {
            write = write || (key.written == ConfigKey::Written::NonZero && value != T{}) ||
                    (key.written == ConfigKey::Written::Positive && value > T{});
            if (write) obj[std::string(key.name)] = value;
          }
        },
        key.field);
  }
  return encodeJSONIndent(obj);
}

Status saveConfigFile(const std::string& path, const Config& cfg) {
  const std::string bytes = configFileJSON(cfg);
  AtomicWriteStep step = AtomicWriteStep::Create;
  if (auto written = writeFileAtomic(path, bytes, kConfigFileMode, &step); !written) {
    switch (step) {
      case AtomicWriteStep::Create:
        return fail("failed to open config file", written.error());
      case AtomicWriteStep::Write:
        return fail("failed to write config file", written.error());
      case AtomicWriteStep::Sync:
        return fail("failed to sync config file", written.error());
      case AtomicWriteStep::Rename:
        return fail("failed to rename config file", written.error());
    }
  }
  logf("Saved config to {}", path);
  return ok();
}

void applyConfigDefaults(Config& cfg, const Paths& paths) {
  if (cfg.GatewayURL.empty()) cfg.GatewayURL = kDefaultGatewayHost;
  const std::string dir = certsDirForGateway(cfg.GatewayURL, paths.certsBaseDir);
  if (cfg.CertFile.empty()) cfg.CertFile = joinPath(dir, kDeviceCertName);
  if (cfg.KeyFile.empty()) cfg.KeyFile = joinPath(dir, kDeviceKeyName);
  if (cfg.CAFile.empty()) cfg.CAFile = joinPath(dir, kCACertName);
  if (cfg.SoftwareVersion.empty()) cfg.SoftwareVersion = kAgentVersion;
  if (!cfg.TPM) cfg.TPM = true;
}

ParseFlagsResult parseFlags(const std::vector<std::string>& args, const Paths& paths, std::string_view programName) {
  ParseFlagsResult result;
  Config& cfg = result.config;
  result.explicitFile = findExplicitConfigFile(args);

  if (auto file = findStartupConfigFile(result.explicitFile, paths)) loadConfigFile(*file, cfg);
  applyConfigDefaults(cfg, paths);

  // The file is named by the scan above; the option only has to be accepted.
  std::string configOption;
  std::vector<Option> options = {
      {"ca", "CA certificate file", &cfg.CAFile, cfg.CAFile},
      {"cert", "Client certificate file", &cfg.CertFile, cfg.CertFile},
      {"config", "Path to config file (JSON)", &configOption, ""},
      {"display-name", "Display name for device", &cfg.DisplayName, cfg.DisplayName},
      {"gateway-url", "Gateway WebSocket URL", &cfg.GatewayURL, cfg.GatewayURL},
      {"key", "Client key file", &cfg.KeyFile, cfg.KeyFile},
      {"version", "Software version", &cfg.SoftwareVersion, cfg.SoftwareVersion},
  };
  std::string error;
  switch (parseOptions(args, options, error)) {
    case FlagOutcome::Help:
      writeStderr(usageText(programName, options));
      result.exitStatus = 0;
      return result;
    case FlagOutcome::Error:
      writeStderr(error + "\n" + usageText(programName, options));
      result.exitStatus = 2;
      return result;
    case FlagOutcome::Done:
      break;
  }

  ensureCertPathsInGatewaySubdir(cfg, paths);
  if (auto migrated = migrateFlatCertsToGatewaySubdir(cfg, paths); !migrated)
    logf("Migration flacher Zertifikate: {}", migrated.error().text());

  const std::string deviceID = getRaspberryPiSerialNumber(paths);
  if (deviceID.empty()) {
    logLine("Could not read Raspberry Pi serial number. Device ID cannot be determined.");
    result.exitStatus = 1;
    return result;
  }
  cfg.DeviceID = deviceID;
  logf("Using Raspberry Pi serial number as deviceId: {}", deviceID);

  cfg.Display = 0;
  loadDisplayFromOrientationFile(cfg, paths);
  return result;
}

std::string getRaspberryPiSerialNumber(const Paths& paths) {
  if (auto cpuinfo = readFile(paths.cpuinfoFile)) {
    for (const CpuinfoLine& l : cpuinfoLines(*cpuinfo)) {
      if (l.line.starts_with("Serial") && std::count(l.line.begin(), l.line.end(), ':') == 1) {
        std::string serial = withoutBlanksAndTabs(l.value);
        if (serial.starts_with("0x") || serial.starts_with("0X")) serial.erase(0, 2);
        if (!serial.empty() && serial != kSixteenZeros) return "pi-" + lowerASCII(serial);
      }
    }
  }
  if (auto dt = readFile(paths.deviceTreeSerialFile)) {
    std::string_view text = trimASCIISpace(*dt);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const std::string serial = withoutBlanksAndTabs(text);
    if (!serial.empty() && serial != kSixteenZeros) return "pi-" + lowerASCII(serial);
  }
  return "";
}

bool tpmExists(const Paths& paths) { return fileExists(paths.tpmrmDevice) || fileExists(paths.tpmDevice); }

void loadDisplayFromOrientationFile(Config& cfg, const Paths& paths) {
  const std::string& path = paths.orientationFile;
  int err = 0;
  auto content = readFile(path, &err);
  if (!content) {
    if (err == ENOENT) return;
    logf("Warning: Could not read orientation file {}: {}", path, content.error().text());
    return;
  }
  const std::string_view text = trimASCIISpace(*content);
  const auto value = parseDecimal(text);
  if (!value || *value < 0 || *value > 3) {
    logf("Warning: Invalid orientation value in {}: {} (expected 0-3)", path, goQuote(text));
    return;
  }
  cfg.Display = static_cast<int32_t>(*value);
  logf("Display-Orientierung aus {} gelesen: {}", path, cfg.Display);
}

}  // namespace orvella
