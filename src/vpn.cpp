#include "vpn.hpp"

#include <sstream>

#include "support/json.hpp"
#include "support/process.hpp"

namespace orvella {

VPNStatus getTailscaleStatus() {
  ProcessOptions status;
  status.argv = {"tailscale", "status", "--json"};
  auto st = runProcess(status, Context::background());
  if (st.error || !st.started) return {};
  auto parsed = parseJSON(st.out);
  if (!parsed || !parsed->is_object()) return {};
  const ordered_json* state = findKey(*parsed, "BackendState");
  if (!state || !state->is_string() || state->get<std::string>() != "Running") return {};

  ProcessOptions ip;
  ip.argv = {"tailscale", "ip", "-4"};
  auto addr = runProcess(ip, Context::background());
  if (addr.error || !addr.started) return {};
  std::istringstream fields(addr.out);
  std::string first;
  if (!(fields >> first)) return {};
  return {true, first};
}

}  // namespace orvella
