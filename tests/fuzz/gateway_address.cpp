// Gateway addresses as they come from the configuration, the command line or the gateway itself,
// and every address, URL and directory name made from them.
#include <algorithm>
#include <cstdlib>

#include "addressing.hpp"
#include "certificate.hpp"
#include "identity.hpp"
#include "fuzz_util.hpp"
#include "playlist_sync.hpp"
#include "vpn.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::scratchDir();
  const std::string_view address = fuzz::asText(data, size);
  const GatewayHost host = gatewayHostAndLocal(address);
  (void)splitGatewayAddress(address);
  (void)isLocalGatewayHost(address);
  (void)isDomain(address);
  (void)gatewayEndpoints(address, "pi-fuzz");
  (void)bootstrapBaseURL(host.host, host.local);
  (void)vpnProvisionURL(host.host, host.local);
  (void)queryEscape(address);
  // Whatever the address, the identity files stay in a directory directly below the store.
  const std::string base = "/etc/orvella/certs";
  const std::string dir = certsDirForGateway(address, base);
  const std::string_view name = std::string_view(dir).substr(std::min(dir.size(), base.size() + 1));
  if (!dir.starts_with(base + "/") || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos)
    std::abort();
  (void)signCSREndpoint(address);
  (void)playlistEndpoint(address);
  return 0;
}
