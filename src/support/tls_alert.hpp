#pragma once
// TLS alerts a peer sends to end a handshake, as the agent acts on them. Plain data: this header
// needs no TLS library, so the components' interfaces can carry an alert.
#include <cstdint>

namespace orvella {

// The alert number from the protocol's alert registry; only the ones about the client certificate
// are named, any other arrives as its number.
enum class TLSAlert : int {
  None = 0,
  BadCertificate = 42,  // also a certificate whose period has not begun
  CertificateExpired = 45,
  UnknownCA = 48,
  CertificateRequired = 116,
};

// The alert an OpenSSL error code reports as received from the peer, or None.
TLSAlert tlsAlertOfOpenSSLError(unsigned long code);

}  // namespace orvella
