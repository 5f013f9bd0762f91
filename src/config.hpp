#pragma once
// The configuration record at start: the configuration file, built-in defaults and command-line
// options, completed by the device identifier (board serial) and the display orientation file.
//
// The file that start-up reads is also the file that writes go to (findStartupConfigFile and
// getConfigPath share one search), so a saved change is what the next start sees.
//
// Threading: these functions work on the record they are given and on files; they take no lock.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

// The gateway the agent talks to when neither the file nor an option names one.
inline constexpr const char* kDefaultGatewayHost = "gateway.orvella.io";

// One key of the configuration: its JSON name, the record field it sets, when the written file
// carries it, and whether a configuration update from the gateway may change it. Reading the
// file, writing it and merging an update all go by this one table.
struct ConfigKey {
  enum class Written {
    Always,
    Never,       // kept elsewhere (the orientation file holds the display)
    NonZero,     // a number other than 0, or true
    Positive,    // a number above 0
    NotDefault,  // differs from the built-in default
  };
  using Field = std::variant<std::string Config::*, bool Config::*, std::optional<bool> Config::*, int32_t Config::*>;

  std::string_view name;
  Field field;
  Written written;
  bool remote;
};

// In the field order of the record.
extern const std::array<ConfigKey, 15> kConfigKeys;

// The configuration file the arguments (those after the program name) name with the single-dash
// forms "-config PATH" or "-config=PATH"; the first one wins; "" when none. The two-dash forms
// are accepted by parseFlags but name no file.
std::string findExplicitConfigFile(const std::vector<std::string>& args);

// The file start-up reads: the explicit file when one is named, else the first existing of
// agent.json, config.json (both in the configuration directory) and ./config.json; nullopt when
// none exists.
std::optional<std::string> findStartupConfigFile(const std::string& explicitFile, const Paths& paths);

// The file that writes go to: the file start-up reads, or config.json in the configuration
// directory when there is none (the next start then reads it).
std::string getConfigPath(const std::string& explicitFile, const Paths& paths);

// Reads path into cfg: keys match without regard to letter case, unknown keys are ignored, a
// missing key leaves its field alone, a value of the wrong type leaves that field alone while the
// others apply, "tpm": null makes TPM absent. Never fails; logs a warning or "Loaded config from".
void loadConfigFile(const std::string& path, Config& cfg);

// The written file format: sorted keys, two-space indent, ": " after keys, no final line feed.
std::string configFileJSON(const Config& cfg);

// Writes configFileJSON(cfg) to path atomically (see writeFileAtomic), a new file with mode 0644,
// and logs "Saved config to". Errors name the failed step: "failed to open config file: ...",
// "failed to write config file: ...", "failed to sync config file: ...",
// "failed to rename config file: ...".
Status saveConfigFile(const std::string& path, const Config& cfg);

// Fills empty fields with the built-in defaults: the default gateway host, the three identity
// paths in the gateway directory of GatewayURL, the built-in software version, TPM true.
void applyConfigDefaults(Config& cfg, const Paths& paths);

struct ParseFlagsResult {
  Config config;
  std::string explicitFile;       // the file findExplicitConfigFile named, "" when none
  std::optional<int> exitStatus;  // set when the process must end: 0 help, 2 option error, 1 no device id
};

// Builds the complete start-up configuration from the arguments after the program name: file,
// defaults, options, certificate path repair, device identifier, orientation. Help and option
// errors are written to standard error in the usual "Usage of <program name>:" form, where the
// program name is the first argument as the agent was started (argv[0]); instead of ending the
// process it returns the exit status, and the caller exits.
ParseFlagsResult parseFlags(const std::vector<std::string>& args, const Paths& paths,
                            std::string_view programName = "orvella-agent");

// "pi-" and the board serial number in lower case, from cpuinfo's "Serial" line or else the
// device-tree serial; "" when neither yields one (a serial of sixteen zeros counts as none).
std::string getRaspberryPiSerialNumber(const Paths& paths);

// Either TPM device node exists.
bool tpmExists(const Paths& paths);

// Sets cfg.Display from the orientation file (0 to 3). A missing file changes nothing silently;
// an unreadable file or a value outside 0-3 is logged and changes nothing.
void loadDisplayFromOrientationFile(Config& cfg, const Paths& paths);

}  // namespace orvella
