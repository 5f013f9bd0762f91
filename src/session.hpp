#pragma once
// Pure rules of the gateway session, testable without an Agent.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "types.hpp"
#include "vpn.hpp"

namespace orvella {

// Back-off after a failed attempt: twice the delay, at most 60 s (5, 10, 20, 40, 60, 60, ...).
std::chrono::nanoseconds nextReconnectDelay(std::chrono::nanoseconds delay);

// Hardware facts of the "register" message; absent values leave their keys out.
struct HardwareFacts {
  std::optional<int> cores;  // logical processors
  std::string cpu;           // model name of the first processor
  std::optional<int64_t> ramMiB;
  std::string platform;  // distribution identifier
};
HardwareFacts readHardwareFacts(const Paths& paths);

// The "register" payload, keys in byte order.
json buildRegisterData(const std::string& deviceID, const Config& cfg, const std::string& ip, const HardwareFacts& hw,
                       const VPNStatus& vpn, bool tpm);

// The "data" of "preview_answer" or "preview_ice" as the message loop decodes it (null gives an
// empty object); an error names what did not decode.
Result<ordered_json> decodePreviewSignal(const std::string& type, std::string_view data);

// The bootstrap endpoint's answer (status 2xx already checked).
Result<RegistrationState> parseBootstrapResponse(std::string_view body);

}  // namespace orvella
