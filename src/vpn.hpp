#pragma once
// The tailscale VPN: its state, joining and leaving.
#include <string>

namespace orvella {

struct VPNStatus {
  bool connected = false;
  std::string ip;  // IPv4 address, empty when not connected
};

// Reads the state with "tailscale status --json" and "tailscale ip -4". Never fails: every problem
// reads as not connected.
VPNStatus getTailscaleStatus();

}  // namespace orvella
