#pragma once
// Shared records of the agent and their JSON forms.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvella {

// The built-in software version: printed by the version query and the default SoftwareVersion.
inline constexpr const char* kAgentVersion = "1.0.46";

// Authorization of the TPM storage hierarchy used when no "tpmOwnerAuth" is configured; the
// configuration file carries the key only when the value differs from this.
inline constexpr const char* kDefaultTPMOwnerAuth = "plisk";

// The configuration record. Field order is the declaration order of the record.
struct Config {
  std::string DeviceID;  // never read from or written to the file
  std::string GatewayURL;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string DisplayName;
  std::string SoftwareVersion;
  std::optional<bool> TPM;  // absent counts as true
  int32_t Display = 0;
  int32_t DisplayOutput = 0;
  bool TestMode = false;
  bool Debug = false;
  int32_t WdBlackScreen = 0;
  // Settings this agent adds to the file ("tpmOwnerAuth", "insecureLocalGateway"), written only
  // when not at their defaults. TPMOwnerAuth authorizes the TPM storage hierarchy for key creation.
  // InsecureLocalGateway is a development switch: a local gateway's certificate is accepted
  // unverified and the plain "ws" fallback is allowed.
  std::string TPMOwnerAuth = kDefaultTPMOwnerAuth;
  bool InsecureLocalGateway = false;
  // "fixedReconnectWaits": the session waits the fixed 5 s, 10 s, ... instead of drawing its waits
  // at random; only for comparing how a fleet comes back after a gateway restart.
  bool FixedReconnectWaits = false;

  bool TPMEnabled() const { return !TPM.has_value() || *TPM; }
};

// The envelope of every gateway message (except the flat preview signalling messages).
// Data holds the payload as already-encoded JSON text, taken over verbatim.
struct Message {
  std::string Type;
  std::chrono::system_clock::time_point Timestamp;
  std::string MessageID;
  std::string Data;
  std::string Error;
  bool Success = false;
};

// System figures of a heartbeat; a zero value is left out of the JSON.
struct Metrics {
  double CPUUsage = 0;     // percent of all CPUs over a 1 s window
  double MemoryUsage = 0;  // percent
  double DiskUsage = 0;    // percent of the file system at "/"
  uint64_t Uptime = 0;     // seconds since boot
};

// One heartbeat. Field order is the order in its JSON.
struct Heartbeat {
  std::string DeviceID;
  std::string Status = "online";
  std::chrono::system_clock::time_point Timestamp;
  std::optional<orvella::Metrics> Metrics;             // left out when absent
  std::string ListPlaying;                             // left out when empty
  int64_t Display = 0;                                 // always written
  nlohmann::json Metadata = nlohmann::json::object();  // a map; left out when empty
};

// One command from the gateway ("command" message).
struct Command {
  std::string CommandID;
  std::string DeviceID;
  std::string Type;
  std::optional<nlohmann::json> Payload;  // a JSON object, or nullopt when absent or null
  int64_t Priority = 0;
  int64_t Timeout = 0;  // seconds; 0 or less means the default
};

// A command's outcome: a string-keyed map, so it is encoded with its keys in byte order.
using CommandResult = nlohmann::json;

// "commandId", "deviceId", "success" false and "executedAt" now.
CommandResult defaultCommandResult(const Command& cmd);

// The time text used in results ("executedAt").
std::string resultTimeNow();

// One proof-of-play report: which item the player showed and when.
struct PlaybackLogEntry {
  std::string FileID;
  // The zero time (the player sent none) is the clock's earliest instant; so are instants before
  // the clock's range, which no player clock produces.
  std::chrono::system_clock::time_point PlayedAt = std::chrono::system_clock::time_point::min();
  // The zone offset east of UTC, in seconds, that PlayedAt came with; every copy is written with it.
  int32_t PlayedAtOffset = 0;
};

}  // namespace orvella
