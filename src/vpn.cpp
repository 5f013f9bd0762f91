#include "vpn.hpp"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "addressing.hpp"
#include "support/httpclient.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tls_config.hpp"

namespace orvella {

using namespace std::chrono_literals;

namespace {

// Runs a tailscale command line with its output collected in one buffer; a failure carries the
// output, which is where tailscale explains itself.
Status runTailscale(const std::vector<std::string>& argv) {
  ProcessOptions opts;
  opts.argv = argv;
  opts.output = ProcessOptions::Output::Combined;
  ProcessResult r = runProcess(opts, Context::background());
  if (r.error) return tl::unexpected(Error::withText(fmt::format("{}: {}", r.error->text(), r.out), *r.error));
  return ok();
}

}  // namespace

namespace {
constexpr auto kStatusQueryLimit = std::chrono::seconds(5);
}  // namespace

void addVPNAndTPMMetadata(json& metadata, const VPNStatus& vpn, bool tpm) {
  json vpnInfo = json::object();
  vpnInfo["connected"] = vpn.connected;
  if (!vpn.ip.empty()) vpnInfo["ip"] = vpn.ip;
  metadata["tpm"] = json{{"exists", tpm}};
  metadata["vpn"] = std::move(vpnInfo);
}

VPNStatus getTailscaleStatus() {
  ProcessOptions status;
  status.argv = {"tailscale", "status", "--json"};
  auto st = runProcess(status, Context::withTimeout(Context::background(), kStatusQueryLimit));
  if (st.error || !st.started) return {};
  auto parsed = parseJSON(st.out);
  if (!parsed || !parsed->is_object()) return {};
  const ordered_json* state = findKey(*parsed, "BackendState");
  if (!state || !state->is_string() || state->get<std::string>() != "Running") return {};

  ProcessOptions ip;
  ip.argv = {"tailscale", "ip", "-4"};
  auto addr = runProcess(ip, Context::withTimeout(Context::background(), kStatusQueryLimit));
  if (addr.error || !addr.started) return {};
  std::istringstream fields(addr.out);
  std::string first;
  if (!(fields >> first)) return {};
  return {true, first};
}

std::string vpnProvisionURL(std::string_view host, bool local, int localHTTPPort) {
  return bootstrapBaseURL(host, local, localHTTPPort) + "/agent/vpn/provision";
}

HttpRequest vpnProvisionRequest(std::string_view host, bool local, const std::string& deviceID, int localHTTPPort) {
  HttpRequest req;
  req.method = "POST";
  req.url = vpnProvisionURL(host, local, localHTTPPort);
  ordered_json body = ordered_json::object();
  body["deviceId"] = deviceID;
  req.body = encodeJSON(body);
  req.headers = {{"Content-Type", "application/json"}, {"x-device-id", deviceID}};
  req.timeout = 10s;
  if (!local) {
    // A public gateway is asked over a connection of its own that goes straight to it: proxy
    // settings of the environment are for the plain downloads, not for fetching a credential.
    req.proxyFromEnvironment = false;
    req.http11Only = true;
  }
  return req;
}

Result<VPNProvision> parseVPNProvisionResponse(std::string_view body) {
  auto parseError = [](const Error& cause) {
    return fail("Antwort von vpn/provision konnte nicht geparst werden", cause);
  };
  constexpr std::string_view record = "vpnProvisionResponse";
  auto parsed = parseJSON(body);
  if (!parsed) return parseError(parsed.error());
  const ordered_json& v = *parsed;
  if (!v.is_object() && !v.is_null())
    return parseError(Error(fmt::format("json: cannot unmarshal {} into {}", jsonTypeName(v), record)));

  VPNProvision out;
  bool success = false;
  std::string errorText;
  if (v.is_object()) {
    if (auto st = decodeFields(v, record, {{"success", &success}, {"error", &errorText}}); !st)
      return parseError(st.error());
    if (const ordered_json* data = findKey(v, "data"); data && !data->is_null()) {
      if (!data->is_object())
        return parseError(Error(
            fmt::format("json: cannot unmarshal {} into {} field data of type object", jsonTypeName(*data), record)));
      std::string key, server;
      if (auto st = decodeFields(*data, "vpnProvisionResponse data", {{"preAuthKey", &key}, {"loginServer", &server}});
          !st)
        return parseError(st.error());
      out.preAuthKey = trimASCIISpace(key);
      out.loginServer = trimASCIISpace(server);
    }
  }
  if (!success) {
    if (!errorText.empty()) return fail("vpn/provision Fehler: " + errorText);
    return fail("vpn/provision fehlgeschlagen");
  }
  // Without a key the login server is of no use either.
  if (out.preAuthKey.empty()) return VPNProvision{};
  return out;
}

std::vector<std::string> tailscaleUpArgs(std::string_view key, std::string_view hostName,
                                         std::string_view loginServer) {
  std::vector<std::string> argv = {"sudo",
                                   "tailscale",
                                   "up",
                                   "--authkey",
                                   std::string(trimASCIISpace(key)),
                                   "--hostname",
                                   hostName.empty() ? std::string("orvella-device") : std::string(hostName),
                                   "--accept-routes=true",
                                   "--accept-dns=false",
                                   "--ssh"};
  if (std::string server = std::string(trimASCIISpace(loginServer)); !server.empty()) {
    argv.push_back("--login-server");
    argv.push_back(std::move(server));
  }
  return argv;
}

Status runTailscaleUp(std::string_view key, std::string_view hostName, std::string_view loginServer) {
  if (trimASCIISpace(key).empty()) return fail("leerer Pre-Auth-Key");
  return runTailscale(tailscaleUpArgs(key, hostName, loginServer));
}

Status runTailscaleDown() { return runTailscale({"sudo", "tailscale", "down"}); }

Vpn::Vpn(const ConfigStore& config, const Paths& paths) : config_(config), paths_(paths) {}

Result<VPNProvision> Vpn::fetchVPNPreAuthKey() {
  const auto cfg = config_.config();
  const GatewayHost gw = gatewayHostAndLocal(cfg->GatewayURL);
  if (gw.host.empty()) return fail("leerer Gateway-Host");

  HttpRequest req = vpnProvisionRequest(gw.host, gw.local, cfg->DeviceID, paths_.backendHTTPPort);
  if (!gw.local) {
    // A public gateway hands out VPN credentials only to a device that proves itself, and the
    // device takes them only from a gateway whose certificate names this host.
    auto tls = loadTLSConfig(*cfg, gw.host, false);
    if (!tls) return fail("TLS-Konfiguration für VPN-Provisionierung fehlgeschlagen", tls.error());
    req.tls = *tls;
  }
  auto resp = httpDo(req, Context::background());
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("vpn/provision Endpoint {} lieferte {}", req.url, resp->status));
  return parseVPNProvisionResponse(resp->body);
}

Status Vpn::ensureVPNProvisioned() {
  if (VPNStatus st = getTailscaleStatus(); st.connected) {
    logf("VPN bereits aktiv (Tailscale IP: {})", st.ip);
    return ok();
  }
  auto provision = fetchVPNPreAuthKey();
  if (!provision) {
    logf("VPN-Provisionierung: Fehler beim Abrufen des Pre-Auth-Keys: {}", provision.error().text());
    return tl::unexpected(provision.error());
  }
  if (provision->preAuthKey.empty()) {
    logf("VPN-Provisionierung: {}", kNoPreAuthKeyText);
    return fail(std::string(kNoPreAuthKeyText));
  }
  if (auto up = runTailscaleUp(provision->preAuthKey, config_.config()->DeviceID, provision->loginServer); !up) {
    logf("VPN-Provisionierung: tailscale up fehlgeschlagen: {}", up.error().text());
    return up;
  }
  logLine("VPN-Provisionierung: tailscale up erfolgreich ausgeführt.");
  return ok();
}

}  // namespace orvella
