#pragma once
// The tailscale VPN: its state, joining and leaving. The agent keeps no VPN state of its own:
// tailscale's daemon holds it and every decision reads it afresh.
#include <string>
#include <string_view>
#include <vector>

#include "config_store.hpp"
#include "interfaces.hpp"
#include "support/error.hpp"
#include "support/httpclient.hpp"
#include "support/paths.hpp"

namespace orvella {

struct VPNStatus {
  bool connected = false;
  std::string ip;  // IPv4 address, empty when not connected
};

// What the gateway's provisioning endpoint hands out. The pre-auth key is a credential: it lives
// only in memory for one provisioning and is never logged or stored.
struct VPNProvision {
  std::string preAuthKey;  // empty: the gateway had no key to give
  std::string loginServer;
};

inline constexpr std::string_view kNoPreAuthKeyText =
    "Backend hat keinen Pre-Auth-Key geliefert (Gateway: HEADSCALE_API_KEY und Headscale erreichbar?)";

// Reads the state with "tailscale status --json" and "tailscale ip -4", each given at most 5 s (a
// hung daemon must not hold up registration or heartbeats). Never fails: every problem reads as
// not connected.
VPNStatus getTailscaleStatus();

// The device's VPN and TPM as registration and every heartbeat report them, into metadata:
// "tpm": {"exists": tpm}, "vpn": {"connected": ..., "ip": ... (only when known)}.
void addVPNAndTPMMetadata(json& metadata, const VPNStatus& vpn, bool tpm);

// The provisioning endpoint: plain HTTP on the backend port for a local gateway, HTTPS on the
// default port otherwise; the port of the configured gateway address is never used.
std::string vpnProvisionURL(std::string_view host, bool local, int localHTTPPort = 3000);

// The provisioning request without its TLS configuration: a POST of {"deviceId": ...} with the
// device identifier also in "x-device-id", 10 s in all. A local gateway is asked like any plain-HTTP
// server (proxy settings of the environment apply); a public one directly, over HTTP/1.1.
HttpRequest vpnProvisionRequest(std::string_view host, bool local, const std::string& deviceID,
                                int localHTTPPort = 3000);

// Decodes the endpoint's answer body into the provision (keys without regard to letter case).
// Errors: the decoding error, "vpn/provision Fehler: <error>" or "vpn/provision fehlgeschlagen".
Result<VPNProvision> parseVPNProvisionResponse(std::string_view body);

// The join command line: sudo tailscale up with the key, the host name ("orvella-device" when
// empty) and "--login-server" only when a server is given.
std::vector<std::string> tailscaleUpArgs(std::string_view key, std::string_view hostName, std::string_view loginServer);

// Joins with "sudo tailscale up ..."; "leerer Pre-Auth-Key" without a key. A failure reads
// "<run failure>: <output of the command>".
Status runTailscaleUp(std::string_view key, std::string_view hostName, std::string_view loginServer);
// Leaves with "sudo tailscale down"; failures worded like runTailscaleUp's.
Status runTailscaleDown();

// VPN provisioning. Owns: nothing (tailscale's daemon holds the state). Uses: the configuration
// store (gateway address, identity for the TLS configuration).
class Vpn final : public VpnControl, public VpnStatusSource {
 public:
  Vpn(const ConfigStore& config, const Paths& paths);
  Vpn(const Vpn&) = delete;
  Vpn& operator=(const Vpn&) = delete;

  Status ensureVPNProvisioned() override;
  VPNStatus getTailscaleStatus() override { return orvella::getTailscaleStatus(); }
  Status leaveVPN() override { return runTailscaleDown(); }
  Result<VPNProvision> fetchVPNPreAuthKey();

 private:
  const ConfigStore& config_;
  const Paths& paths_;
};

}  // namespace orvella
