// Answers of the gateway's HTTP endpoints during set-up: bootstrap, sign-csr (the first byte picks
// the status), VPN provisioning, and the key file that names a TPM handle.
#include "identity.hpp"
#include "fuzz_util.hpp"
#include "session.hpp"
#include "tls_config.hpp"
#include "vpn.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::scratchDir();
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 201, 400, 403, 500, 502};
  const int status = fuzz::pickStatus(data[0], kStatuses);
  const std::string_view body = fuzz::asText(data + 1, size - 1);
  (void)parseBootstrapResponse(body);
  (void)decodeSignCSRResponse(status, body);
  (void)parseVPNProvisionResponse(body);
  (void)parseTPMKeyHandle(body);
  return 0;
}
