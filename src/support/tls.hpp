#pragma once
// One TLS client configuration that applies itself to OpenSSL, so the WebSocket client and the
// HTTP client (both Beast, through asio::ssl::context::native_handle()) use exactly the same
// identity and server verification.
//
// A TLSConfig is immutable once created and is shared with shared_ptr: any number of contexts
// and connections on any threads may use it at the same time. A context it was applied to keeps
// it alive.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace orvella {

struct OpenSSLFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree>;

// The hash functions an external signer is asked to sign digests of.
enum class SignatureHash { SHA1, SHA256, SHA384, SHA512 };

// An RSA private key held outside the process (in a TPM). Threading: sign may be called from
// several handshakes on different threads at once.
class ExternalRSASigner {
 public:
  virtual ~ExternalRSASigner() = default;
  // Signs a digest computed by the caller: RSASSA-PKCS1-v1_5, or RSASSA-PSS with MGF1 over the
  // same hash and a salt as long as the digest. The signature is as long as the modulus.
  virtual Result<std::vector<uint8_t>> sign(std::span<const uint8_t> digest, SignatureHash hash, bool pss) const = 0;
};

// An OpenSSL key whose public half is (modulus, exponent) and whose private operation calls
// signer. It serves TLS 1.2 (PKCS#1 v1.5 and PSS) and TLS 1.3 (PSS) client authentication with
// SHA-1, SHA-256, SHA-384 and SHA-512; its private half can never be exported.
Result<EVPKeyPtr> makeExternalRSAKey(std::shared_ptr<const ExternalRSASigner> signer, std::span<const uint8_t> modulus,
                                     uint32_t exponent);

// A plain RSA public key (for checking signatures).
Result<EVPKeyPtr> makeRSAPublicKey(std::span<const uint8_t> modulus, uint32_t exponent);

// How the server's certificate is checked.
enum class ServerCheck {
  // Chain to a system root, validity period, server-auth usage, host name against the server name.
  SystemRootsAndName,
  // Chain to the device CA pool (any certificate in it is an anchor; the server's intermediates
  // are used), validity period, server-auth usage; no host-name check.
  DeviceCA,
};

struct TLSSettings {
  std::vector<X509Ptr> chain;  // leaf first; presented exactly as given
  EVPKeyPtr key;               // matches the leaf; a PEM key or an external signer key
  std::string serverName;      // sent as SNI unless an IP address; checked under SystemRootsAndName
  ServerCheck check = ServerCheck::SystemRootsAndName;
  X509StorePtr caPool;  // DeviceCA: the only trust anchors
  // DeviceCA only, a development switch: a certificate that fails the check is still accepted.
  bool acceptUnverifiedDeviceCA = false;
  // DeviceCA: called once per handshake whose certificate failed the check, with the reason and
  // whether it was accepted anyway; runs on the handshaking thread.
  std::function<void(std::string_view reason, bool accepted)> onUnverifiedServer;
};

class TLSConfig : public std::enable_shared_from_this<TLSConfig> {
 public:
  // Fails when the chain is empty, the key is missing or does not match the leaf ("private key
  // does not match public key"), DeviceCA has no pool, or SystemRootsAndName has no server name.
  static Result<std::shared_ptr<const TLSConfig>> create(TLSSettings settings);

  // Client identity, trust, verification and TLS 1.2 as the minimum version on a context. Call it
  // before connections are created from ctx; ctx keeps this configuration alive.
  Status applyTo(SSL_CTX* ctx) const;
  // Per connection: the SNI name and the host to check. ssl's context must carry this
  // configuration (applyTo(SSL_CTX*) first).
  Status applyTo(SSL* ssl) const;

  const std::string& serverName() const { return serverName_; }
  ServerCheck check() const { return check_; }

  // Why this configuration's DeviceCA check refused the server of ssl ("no certificates
  // provided", ...), or nullopt when it did not refuse.
  static std::optional<std::string> peerCheckFailure(const SSL* ssl);

  // The DeviceCA check on a prepared verification context (the server's leaf, its further
  // certificates as untrusted, the pool as the store). Logs through onUnverifiedServer; ok when
  // the certificate verifies or is accepted anyway. Exposed for tests: an empty certificate list
  // cannot arrive through an OpenSSL handshake.
  Status checkDeviceCAPeer(X509_STORE_CTX* storeCtx) const;

  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

 private:
  explicit TLSConfig(TLSSettings settings);

  std::vector<X509Ptr> chain_;
  EVPKeyPtr key_;
  std::string serverName_;
  ServerCheck check_;
  X509StorePtr trust_;  // DeviceCA: the pool; otherwise the system roots
  bool acceptUnverified_;
  std::function<void(std::string_view, bool)> onUnverifiedServer_;
  // Names this identity and its trust for the kept TLS sessions (support/tls_sessions.hpp);
  // empty when no sessions are kept (a server accepted unverified must not be resumed).
  std::string sessionIdentity_;
};

// Adds the system's trust anchors to store: a root in the hashed certificate directory
// (SSL_CERT_DIR, else OpenSSL's default one) or in the bundle file (systemRootBundlePath) is
// trusted. Both are looked up by subject when a chain needs a root, the bundle only when the
// directory has none, so a connection holds the one or two roots it uses instead of the whole
// bundle (on Debian about 140 certificates, some 0.85 MB).
Status addSystemRoots(X509_STORE* store);
// SSL_CERT_FILE, else OpenSSL's default bundle file.
std::string systemRootBundlePath();

// The device's client identity (certificate or key) was replaced: the TLS sessions kept for
// resumption are dropped at once (a resumed session would present the old certificate; the cache
// also drops them itself when it next sees a different identity). Threading: any thread.
void noteClientIdentityChanged();

// True when an OpenSSL error code is this side's refusal of the peer's certificate (its chain or
// its name did not verify), not a received alert or another failure of the handshake.
bool isCertificateVerifyFailure(unsigned long code);

// True when text is an IPv4 or IPv6 address literal (no brackets).
bool isIPAddressLiteral(std::string_view text);

}  // namespace orvella
