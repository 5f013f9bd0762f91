#pragma once
// The certificate store: the device's TLS identity (client certificate, private key or TPM key
// reference, CA certificate) lives in one directory per gateway below the certificate base
// directory, so a device pointed at another gateway enrols anew there and keeps the old identity.
//
// These functions run on the task that builds or updates the configuration and take no lock;
// they change only the record they are given and the files of the store.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"
#include "types.hpp"

namespace orvella {

// Fixed file names inside a gateway directory (and, in the old flat layout, the base directory).
inline constexpr const char* kDeviceCertName = "device.crt";
inline constexpr const char* kDeviceKeyName = "device.key";
inline constexpr const char* kCACertName = "ca.crt";
// Modes of the store's files when they are created.
inline constexpr mode_t kCertFileMode = 0644;
inline constexpr mode_t kKeyFileMode = 0600;
inline constexpr mode_t kCertDirMode = 0755;
// A key file that begins with this text names a persistent TPM handle instead of holding a key;
// the form written is the prefix, the handle and a line feed.
inline constexpr std::string_view kTPMKeyReferencePrefix = "TPM_KEY_HANDLE=";

// The gateway directory for an address (bare host, host:port, bracketed IPv6 or a full URL):
// baseDir joined with a name made of the host and any port other than 443, every character outside
// [a-zA-Z0-9._-] replaced by "_". Unusable addresses map to "default". Pure; never fails.
std::string certsDirForGateway(std::string_view gatewayAddress, const std::string& baseDir);

// When at least one of CertFile, KeyFile, CAFile lies directly in the flat base directory, points
// all three at the fixed names in the gateway directory of GatewayURL. Nothing happens without a
// gateway address; paths elsewhere (also in another gateway's directory) are left alone.
void ensureCertPathsInGatewaySubdir(Config& cfg, const Paths& paths);

// Moves a complete flat set (all three files directly in the base directory) into the gateway
// directory: copies written atomically with the store's modes, paths repointed, flat files
// removed. True only when files were moved. On an error the flat files and the paths are
// untouched; copies already written stay.
Result<bool> migrateFlatCertsToGatewaySubdir(Config& cfg, const Paths& paths);

// All three files exist and the key matches the certificate. A mismatch is logged.
bool hasCertificates(const Config& cfg, const Context& ctx = Context::background());

// The key matches the certificate: a TPM key reference always counts as a match; a PEM key
// matches when "openssl x509 -modulus" and "openssl rsa -modulus" print the same line.
// Every failure (unreadable key, openssl failing, non-RSA or encrypted key) gives false.
bool validateKeyCertificatePair(const Config& cfg, const Context& ctx = Context::background());

// ---- validity and renewal schedule ----

using WallTime = std::chrono::system_clock::time_point;

// The validity period of a certificate (its notBefore and notAfter).
struct CertificateValidity {
  WallTime notBefore;
  WallTime notAfter;
  std::chrono::system_clock::duration lifetime() const { return notAfter - notBefore; }
};

// The period of the first certificate in a PEM text or file; the same for software and TPM
// identities, whose certificate files are both PEM.
Result<CertificateValidity> certificateValidityFromPEM(std::string_view pem);
Result<CertificateValidity> readCertificateValidity(const std::string& certPath);

// The earliest time this build can have run: the start of the day it was compiled (UTC).
WallTime agentBuildTime();

// A clock is trusted for validity decisions only when it is not behind the certificate's start
// and not behind the build: a device without a real-time clock that boots at 1970 or a year
// late must not conclude that its certificate has ended or is not valid yet.
bool clockPlausible(const CertificateValidity& v, WallTime now, WallTime buildTime);

// Renew once less than a third of the lifetime remains, at a point inside the first half of
// that last third chosen by draw (0 <= draw < 1, drawn once per certificate), so devices
// enrolled on one day spread their renewals over a sixth of the lifetime.
WallTime renewalPoint(const CertificateValidity& v, double draw);

// The wait after a failed renewal: a twentieth of the remaining validity (nothing remaining
// counts as zero), at least 30 s, at most 6 h, then scaled by a factor in [0.75, 1.25) chosen by
// jitter (0 <= jitter < 1) so a fleet that failed together does not retry together.
std::chrono::milliseconds renewalRetryDelay(const CertificateValidity& v, WallTime now, double jitter);

inline constexpr int kExpiryWarningDays = 30;

// ---- storing a renewed certificate ----

// Replaces the certificate and the CA files as one pair. Both new files are written beside their
// targets ("<path>.next") and flushed, then a commit record ("<CertFile>.commit", naming the
// SHA-256 of both) is written atomically: that is the moment the new pair counts. Then both are
// renamed into place and the record removed. A kill before the record leaves the old pair, after
// it recoverCertificatePair completes the new one; the key file is not touched.
Status storeCertificatePair(const Config& cfg, std::string_view certPEM, std::string_view caPEM);

// Run before the identity is used (at start): completes a replacement whose commit record exists,
// or removes the leftovers of one that never reached it. True when it changed anything.
Result<bool> recoverCertificatePair(const Config& cfg);

}  // namespace orvella
