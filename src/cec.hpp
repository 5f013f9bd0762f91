#pragma once
// TV power over HDMI-CEC: the poller that keeps the last known power state for the heartbeat,
// and the reading of cec-client's answer.
#include <string_view>

namespace orvella {

// Whether cec-client's output (already lower-cased) reports the TV as on: the text after the first
// "power status:" up to the end of its line is "on", begins with "on" and a blank or tab, or
// contains " to on" (a TV waking up).
bool parseCECPowerFromOutput(std::string_view lowerOutput);

}  // namespace orvella
