#pragma once
// Certificate enrollment: the Identity component, which obtains the device's client certificate
// with a TPM-resident or a software key, and the pieces it is made of that can be tested alone
// (the sign-csr exchange with the backend, the private working directory, the TPM command lines).
//
// Enrollment runs on the connection task only, one at a time; nothing here takes a lock.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificate.hpp"
#include "config_store.hpp"
#include "interfaces.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "support/paths.hpp"

namespace orvella {

// The persistent TPM handle of the device key: used in the TPM commands, the provider's key
// name for the CSR ("handle:...") and the key reference.
inline constexpr const char* kTPMKeyHandle = "0x81000000";

// Time limit of the whole sign-csr request, reading the answer included.
inline constexpr std::chrono::seconds kSignCSRTimeout{30};
inline constexpr int kCertificateValidityDays = 365;

// "/CN=<device id>/O=Orvella/C=DE".
std::string csrSubject(std::string_view deviceID);

// "http://<address>/certificates/sign-csr" with the trimmed gateway address; a bare IP address
// gets localHTTPPort (IPv6 in square brackets), anything else (a name, an address with a port)
// is used as written.
std::string signCSREndpoint(std::string_view gatewayAddress, int localHTTPPort = 3000);

// {"csr":...,"deviceId":...,"validityDays":365}, in this key order.
std::string encodeSignCSRRequest(std::string_view csrPEM, std::string_view deviceID);

struct SignedCertificate {
  std::string certificate;    // the device certificate, PEM
  std::string caCertificate;  // the CA certificate(s), PEM
};

// Applies the backend's response rules: only 200 counts ("CSR request failed: <body>"
// otherwise), the body must be a JSON object ("failed to decode response: ..."), "success" must
// be the boolean true ("CSR signing failed: <error>"), and both certificates must be strings.
Result<SignedCertificate> decodeSignCSRResponse(int status, std::string_view body);

// The whole exchange: POST of the CSR to endpoint with Content-Type application/json, no client
// certificate, at most timeout for the request and its answer.
Result<SignedCertificate> exchangeSignCSR(const std::string& endpoint, std::string_view csrPEM,
                                          std::string_view deviceID, const Context& ctx,
                                          std::chrono::milliseconds timeout = kSignCSRTimeout);

// A directory only this user may enter (mode 0700), made with mkdtemp below base and removed
// with everything in it when the object goes. Enrollment keeps its keys, CSRs and TPM blobs
// here rather than under fixed names in a shared directory, where another local user could
// read a private key or plant a symbolic link.
class PrivateWorkDir {
 public:
  static Result<PrivateWorkDir> create(const std::string& base, std::string_view prefix = "orvella-enroll-");
  PrivateWorkDir(PrivateWorkDir&& other) noexcept;
  PrivateWorkDir& operator=(PrivateWorkDir&&) = delete;
  PrivateWorkDir(const PrivateWorkDir&) = delete;
  PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;
  ~PrivateWorkDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  explicit PrivateWorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An argument list for a tpm2-tools command that authorizes the storage (owner) hierarchy.
// The authorization is a password, so it never appears on the command line, where every local
// user can read it: "-P file:-" makes the tool read it from standard input (stdinData).
// An empty authorization leaves "-P" out.
struct TPMCommand {
  std::vector<std::string> argv;
  std::optional<std::string> stdinData;
};
TPMCommand tpmCreatePrimaryCommand(const std::string& primaryCtx, const std::string& ownerAuth);
TPMCommand tpmEvictControlCommand(const std::string& keyCtx, const std::string& handle, const std::string& ownerAuth);

// How a renewal answer compares with what was asked for.
enum class RenewalAnswer {
  Accepted,            // a new certificate for the key and this device, from the CA, ending later
  CurrentCertificate,  // the backend returned the certificate in use
};

// The checks a renewed certificate must pass before it is stored: it carries the public key of
// csrPEM, its common name is deviceID, it chains to a certificate of the returned CA (time not
// checked, so a backend clock slightly ahead does not matter) and it ends later than the current
// certificate. The first failed check is the error.
Result<RenewalAnswer> checkRenewedCertificate(const SignedCertificate& answer, std::string_view csrPEM,
                                              std::string_view currentCertPEM, std::string_view deviceID);

// Enrollment. Owns: nothing beyond the files of the certificate store. Uses: the configuration
// store (the identity paths of the live record are pointed at the gateway directory).
class Identity final : public CertificateEnroller {
 public:
  Identity(ConfigStore& config, const Paths& paths, Context rootCtx);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // Obtains a client certificate (TPM-resident key when allowed and usable, else a software key).
  Status requestCertificate() override;
  // Writes a PEM CSR for the device, signed inside the TPM by the persistent key at handle.
  Status createCSRWithTPM(const std::string& handle, const std::string& csrPath);
  // Enrollment with an OpenSSL software key; the key file then holds the PEM key.
  Status requestCertificateFallback();

  void beforeConnect() override;
  void handshakeRefused(TLSAlert alert) override;
  // The renewal's timer runs on loop; each check runs in a task (it may run the sign-csr exchange)
  // and posts the next wait back. Checks end at shutdown; the destructor waits for a running one.
  // loop must outlive this object's pending timer and posts (the agent's loop does).
  void watchRenewal(boost::asio::io_context& loop, std::function<void()> reconnect) override;

  // One renewal: a CSR from the current key (the TPM key through the TPM; a software key is kept,
  // see identity.cpp), the sign-csr exchange, the checks of checkRenewedCertificate, and the new
  // certificate and CA stored as one pair. The old identity stays on every failure.
  Result<RenewalAnswer> renewCertificate();

  ~Identity();

 private:
  // Re-reads the certificate when its file changed; logs the validity of a certificate not seen
  // before. Needs mu_.
  void refreshLocked();
  // Whether the clock may be used for the current certificate; logs once when not. Needs mu_.
  bool clockUsableLocked(WallTime now);
  void warnIfEndingSoonLocked(WallTime now);
  // Renewal is due now (and no retry wait is pending). Needs mu_.
  bool renewalDueLocked(WallTime now) const;
  // renewCertificate with the outcome's bookkeeping (retry wait, logging). True when a new
  // certificate was stored. Needs mu_.
  bool renewLocked(WallTime now);
  Result<RenewalAnswer> renewUnlocked();
  Status requestCertificateUnlocked();
  // One renewal check, renewing when due; returns the wait until the next check. Blocks.
  Clock::duration checkRenewal();
  // Loop only: start a check task unless one runs (then one more follows it), arm the timer.
  void startRenewalCheck();
  void renewalCheckEnded(Clock::duration next);
  void armRenewalTimer(Clock::duration in);
  // Any thread: the next check runs at once.
  void wakeWatcher();

  // Points CertFile, KeyFile and CAFile at the standard names in the gateway directory (in memory
  // only) and returns that directory.
  std::string useGatewayDirectory();

  ConfigStore& config_;
  const Paths& paths_;
  const std::string deviceID_;
  const Context rootCtx_;

  // Guards everything below and serialises enrollment and renewal between the connection task
  // and the renewal watcher.
  std::recursive_mutex mu_;
  bool recovered_ = false;
  std::string certHash_;                        // content of the certificate last read
  std::optional<CertificateValidity> validity_;  // of that certificate
  double draw_ = 0;                             // where in the renewal window this certificate renews
  WallTime retryNotBefore_{};                   // after a failed renewal
  bool refusedByGateway_ = false;               // the gateway called the certificate expired
  bool clockWarned_ = false;
  std::optional<Clock::time_point> lastExpiryWarning_;
  std::string currentAnswerLogged_;             // certificate for which "current certificate" was logged
  const Context watchCtx_;
  // Set once by watchRenewal; read by wakeWatcher on any thread.
  std::atomic<boost::asio::io_context*> loop_{nullptr};
  // Loop only. An early check follows when the certificate changed, the store was recovered or
  // the gateway refused the certificate.
  std::optional<boost::asio::steady_timer> renewalTimer_;
  std::function<void()> reconnect_;
  bool checking_ = false;
  bool checkAgain_ = false;
  // The destructor waits on ended_ until no check task runs.
  std::mutex wakeMu_;
  std::condition_variable ended_;
  bool checkRunning_ = false;  // guarded by wakeMu_
};

}  // namespace orvella
