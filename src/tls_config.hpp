#pragma once
// The TLS client configuration of every connection to the gateway side (WebSocket, playlist and
// VPN requests): the device certificate with its PEM key or TPM-resident key, and the server
// check. Local gateways are checked against the device CA without a host name; public gateways
// against the system roots and the host name.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/tls.hpp"
#include "tpmcrypto/tpmcrypto.hpp"
#include "types.hpp"

namespace orvella {

// The persistent handle of a TPM key reference: the text after "TPM_KEY_HANDLE=", trimmed, as
// hexadecimal after "0x"/"0X" or else decimal, fitting 32 bits. Errors read
// `strconv.ParseUint: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<uint32_t> parseTPMKeyHandle(std::string_view keyFileContent);

// Builds the configuration from cfg's CertFile, KeyFile and CAFile, reading them anew on every
// call. host is the server name as the caller connects to it; local selects the device-CA check
// (a failing certificate is accepted only when cfg.InsecureLocalGateway is set). A TPM key
// reference is served through tpm and tpmDevice (empty: "/dev/tpmrm0", then "/dev/tpm0"); tests
// hand in a software TPM. Safe to call from several tasks at once.
Result<std::shared_ptr<const TLSConfig>> loadTLSConfig(const Config& cfg, std::string_view host, bool local,
                                                       const tpmcrypto::TPM& tpm = tpmcrypto::realTPM(),
                                                       const std::string& tpmDevice = "");

}  // namespace orvella
