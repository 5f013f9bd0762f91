#include "identity.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <random>

#include "addressing.hpp"
#include "certificate.hpp"
#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
#include "support/timetext.hpp"
#include "support/tls.hpp"
#include "support/valuetext.hpp"

namespace orvella {
namespace {

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Outside programs get the agent's environment (the TPM tools and the OpenSSL provider find the
// TPM through their own variables) and end with the agent's root context.
ProcessResult runTool(std::vector<std::string> argv, const Context& ctx,
                      ProcessOptions::Output output = ProcessOptions::Output::Discard,
                      std::optional<std::string> stdinData = std::nullopt) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.output = output;
  opts.stdinData = std::move(stdinData);
  return runProcess(opts, ctx);
}

ProcessResult runTool(const TPMCommand& cmd, const Context& ctx) {
  return runTool(cmd.argv, ctx, ProcessOptions::Output::Discard, cmd.stdinData);
}

// The modulus line "openssl <kind> -noout -modulus -in <path>" prints; the error when it fails.
struct Modulus {
  std::string text;
  std::optional<Error> error;
};
Modulus readModulus(const char* kind, const std::string& path, const Context& ctx) {
  auto res = runTool({"openssl", kind, "-noout", "-modulus", "-in", path}, ctx, ProcessOptions::Output::Separate);
  return {std::move(res.out), std::move(res.error)};
}

constexpr const char* kOldCertificateError =
    "Zertifikat passt nicht zum gesendeten CSR! Das Backend hat möglicherweise ein altes Zertifikat "
    "zurückgegeben (Gerät bereits registriert). Bitte das alte Zertifikat im Backend löschen oder das "
    "Gerät neu registrieren.";

void logOldCertificate() {
  logLine("❌ Zertifikat passt nicht zum gesendeten CSR!");
  logLine("   Das Backend hat möglicherweise ein altes Zertifikat zurückgegeben.");
  logLine("   Lösung: Lösche das alte Zertifikat im Backend oder registriere das Gerät neu.");
}

constexpr const char* kFallbackLine = "⚠️  Fallback: Erstelle Key mit OpenSSL (nicht im TPM)";

}  // namespace

std::string csrSubject(std::string_view deviceID) { return fmt::format("/CN={}/O=Orvella/C=DE", deviceID); }

std::string signCSREndpoint(std::string_view gatewayAddress, int localHTTPPort) {
  const std::string_view address = trimASCIISpace(gatewayAddress);
  std::string authority(address);
  if (isIPAddress(address)) authority = joinHostPort(address, std::to_string(localHTTPPort));
  return "http://" + authority + "/certificates/sign-csr";
}

std::string encodeSignCSRRequest(std::string_view csrPEM, std::string_view deviceID) {
  ordered_json body = ordered_json::object();
  body["csr"] = std::string(csrPEM);
  body["deviceId"] = std::string(deviceID);
  body["validityDays"] = kCertificateValidityDays;
  return encodeJSON(body);
}

Result<SignedCertificate> decodeSignCSRResponse(int status, std::string_view body) {
  if (status != 200) return fail("CSR request failed: " + std::string(body));

  auto doc = parseFirstJSONValue(body);
  if (!doc) return fail("failed to decode response", doc.error());
  // A JSON null decodes to an empty object: no "success", so the signing counts as failed.
  if (doc->is_null()) *doc = ordered_json::object();
  if (!doc->is_object()) {
    return fail("failed to decode response",
                Error(fmt::format("json: cannot unmarshal {} into response object", jsonTypeName(*doc))));
  }

  const ordered_json* success = findKey(*doc, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const ordered_json* reason = findKey(*doc, "error");
    return fail("CSR signing failed: " + (reason ? goJSONValue(*reason) : std::string(kNilText)));
  }
  const ordered_json* cert = findKey(*doc, "certificate");
  if (cert == nullptr || !cert->is_string()) return fail("invalid response: missing certificate");
  const ordered_json* ca = findKey(*doc, "caCertificate");
  if (ca == nullptr || !ca->is_string()) return fail("invalid response: missing CA certificate");
  return SignedCertificate{cert->get<std::string>(), ca->get<std::string>()};
}

Result<SignedCertificate> exchangeSignCSR(const std::string& endpoint, std::string_view csrPEM,
                                          std::string_view deviceID, const Context& ctx,
                                          std::chrono::milliseconds timeout) {
  if (auto parsed = boost::urls::parse_uri(endpoint); !parsed) {
    return fail("failed to create request",
                Error(fmt::format("parse {}: {}", goQuote(endpoint), parsed.error().message())));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeSignCSRRequest(csrPEM, deviceID);
  req.timeout = timeout;
  auto resp = httpDo(req, ctx);
  if (!resp) return fail("failed to send CSR request", resp.error());
  return decodeSignCSRResponse(resp->status, resp->body);
}

Result<PrivateWorkDir> PrivateWorkDir::create(const std::string& base, std::string_view prefix) {
  std::string pattern = joinPath(base, prefix) + "XXXXXX";
  // mkdtemp creates the directory with mode 0700 whatever the umask, under a name nobody could
  // have prepared in advance.
  if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(pathError("mkdtemp", pattern, errno));
  return PrivateWorkDir(std::move(pattern));
}

PrivateWorkDir::PrivateWorkDir(PrivateWorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateWorkDir::~PrivateWorkDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string PrivateWorkDir::file(std::string_view name) const { return joinPath(path_, name); }

namespace {
void appendOwnerAuth(TPMCommand& cmd, const std::string& ownerAuth) {
  if (ownerAuth.empty()) return;
  cmd.argv.insert(cmd.argv.end(), {"-P", "file:-"});
  cmd.stdinData = ownerAuth;
}
}  // namespace

TPMCommand tpmCreatePrimaryCommand(const std::string& primaryCtx, const std::string& ownerAuth) {
  TPMCommand cmd{{"tpm2_createprimary", "-C", "o", "-c", primaryCtx, "-G", "rsa2048"}, std::nullopt};
  appendOwnerAuth(cmd, ownerAuth);
  return cmd;
}

TPMCommand tpmEvictControlCommand(const std::string& keyCtx, const std::string& handle, const std::string& ownerAuth) {
  // The persistent handle is the positional argument; "-o" would name an output file.
  TPMCommand cmd{{"tpm2_evictcontrol", "-C", "o", "-c", keyCtx, handle}, std::nullopt};
  appendOwnerAuth(cmd, ownerAuth);
  return cmd;
}

// ---- the Identity component ----

Identity::Identity(ConfigStore& config, const Paths& paths, Context rootCtx)
    : config_(config),
      paths_(paths),
      deviceID_(config.config()->DeviceID),
      rootCtx_(std::move(rootCtx)),
      watchCtx_(Context::withCancel(rootCtx_)) {}

Identity::~Identity() {
  watchCtx_.cancel();
  std::unique_lock lk(wakeMu_);
  ended_.wait(lk, [this] { return !checkRunning_; });
}

std::string Identity::useGatewayDirectory() {
  const std::string dir = certsDirForGateway(config_.config()->GatewayURL, paths_.certsBaseDir);
  config_.updateConfig([&](Config& c) {
    c.CertFile = joinPath(dir, kDeviceCertName);
    c.KeyFile = joinPath(dir, kDeviceKeyName);
    c.CAFile = joinPath(dir, kCACertName);
  });
  return dir;
}

Status Identity::requestCertificate() {
  std::lock_guard lk(mu_);
  auto st = requestCertificateUnlocked();
  if (st) noteClientIdentityChanged();
  return st;
}

Status Identity::requestCertificateUnlocked() {
  const auto initial = config_.config();
  if (initial->TPM.has_value() && !*initial->TPM) {
    logLine("🔄 TPM deaktiviert - erstelle Zertifikat ohne TPM...");
    return requestCertificateFallback();
  }
  logLine("🔄 Starte automatische Zertifikatsanfrage mit TPM...");

  const std::string dir = useGatewayDirectory();
  if (auto st = makeDirs(dir, kCertDirMode); !st) {
    return tl::unexpected(Error::withText(
        fmt::format("failed to create certs directory: {} (Hinweis: Führe 'sudo mkdir -p {} && sudo chown "
                    "orvella-admin:orvella-admin {}' aus)",
                    st.error().text(), dir, dir),
        st.error()));
  }
  auto work = PrivateWorkDir::create(paths_.tmpDir);
  if (!work) return fail("failed to create temporary directory", work.error());

  const std::string handle = kTPMKeyHandle;
  const Context& ctx = rootCtx_;
  if (runTool({"tpm2_readpublic", "-c", handle}, ctx).error) {
    logLine("🔐 Erstelle TPM-Key...");
    const std::string primaryCtx = work->file("primary.ctx");
    const std::string devicePub = work->file("device.pub");
    const std::string devicePriv = work->file("device.priv");
    const std::string deviceCtx = work->file("device.ctx");
    const std::string ownerAuth = config_.config()->TPMOwnerAuth;

    if (auto res = runTool(tpmCreatePrimaryCommand(primaryCtx, ownerAuth), ctx); res.error) {
      logf("⚠️  TPM2-Tools nicht verfügbar oder TPM nicht erreichbar: {}", res.error->text());
      logLine(kFallbackLine);
      return requestCertificateFallback();
    }
    if (auto res = runTool({"tpm2_create", "-C", primaryCtx, "-G", "rsa2048", "-u", devicePub, "-r", devicePriv}, ctx);
        res.error) {
      return fail("failed to create TPM key", *res.error);
    }
    if (auto res = runTool({"tpm2_load", "-C", primaryCtx, "-u", devicePub, "-r", devicePriv, "-c", deviceCtx}, ctx);
        res.error) {
      return fail("failed to load TPM key", *res.error);
    }
    if (auto res = runTool(tpmEvictControlCommand(deviceCtx, handle, ownerAuth), ctx); res.error) {
      return fail("failed to make TPM key persistent", *res.error);
    }
    for (const auto& f : {primaryCtx, devicePub, devicePriv, deviceCtx}) removeQuietly(f);
    logLine("✅ TPM-Key erfolgreich erstellt");
  } else {
    logLine("✅ TPM-Key bereits vorhanden");
  }

  logLine("📝 Erstelle Certificate Signing Request (CSR)...");
  const std::string csrPath = work->file("device.csr");
  if (auto st = createCSRWithTPM(handle, csrPath); !st) {
    // The persistent key stays in the TPM; a later run makes its CSR again.
    logf("⚠️  TPM2-OpenSSL nicht verfügbar: {}", st.error().text());
    logLine(kFallbackLine);
    return requestCertificateFallback();
  }
  auto csr = readFile(csrPath);
  if (!csr) return fail("failed to read CSR", csr.error());
  // The key of the CSR is the TPM key; its modulus identifies the certificate that belongs to it.
  const Modulus csrModulus = readModulus("req", csrPath, ctx);
  if (csrModulus.error) return fail("failed to read CSR modulus", *csrModulus.error);
  removeQuietly(csrPath);

  logLine("📤 Sende CSR an Backend...");
  auto signedCert =
      exchangeSignCSR(signCSREndpoint(config_.config()->GatewayURL, paths_.backendHTTPPort), *csr, deviceID_, ctx);
  if (!signedCert) return tl::unexpected(signedCert.error());

  // A key reference always passes the store's key/certificate test, so a certificate of another
  // key stored here would never be replaced and every connection would fail. Check it before
  // anything is written.
  logLine("🔍 Validiere Zertifikat-CSR-Paarung...");
  const std::string tmpCert = work->file("device.crt");
  if (auto st = writeFileAtomic(tmpCert, signedCert->certificate, kCertFileMode); !st) {
    return fail("failed to write temporary certificate", st.error());
  }
  const Modulus certModulus = readModulus("x509", tmpCert, ctx);
  removeQuietly(tmpCert);
  if (certModulus.error) {
    logf("⚠️  Warnung: Konnte Zertifikat-Modulus nicht lesen: {}", certModulus.error->text());
    return fail("Key und Zertifikat passen nicht zusammen!");
  }
  if (certModulus.text != csrModulus.text) {
    logOldCertificate();
    return fail(kOldCertificateError);
  }
  logLine("✅ Zertifikat passt zum CSR");

  logLine("💾 Speichere Zertifikate...");
  const auto cfg = config_.config();
  if (auto st = writeFileAtomic(cfg->CertFile, signedCert->certificate, kCertFileMode); !st) {
    return fail("failed to write certificate", st.error());
  }
  if (auto st = writeFileAtomic(cfg->CAFile, signedCert->caCertificate, kCertFileMode); !st) {
    return fail("failed to write CA certificate", st.error());
  }
  const std::string reference = std::string(kTPMKeyReferencePrefix) + handle + "\n";
  if (auto st = writeFileAtomic(cfg->KeyFile, reference, kKeyFileMode); !st) {
    return fail("failed to write key reference", st.error());
  }
  logLine("✅ Zertifikate erfolgreich angefordert und gespeichert");
  return ok();
}

Status Identity::createCSRWithTPM(const std::string& handle, const std::string& csrPath) {
  const std::string subject = csrSubject(deviceID_);
  const std::string keySpec = "handle:" + handle;
  const Context& ctx = rootCtx_;

  if (!runTool({"openssl", "req", "-new", "-provider", "tpm2", "-provider", "default", "-propquery", "?provider=tpm2",
                "-key", keySpec, "-subj", subject, "-out", csrPath},
               ctx)
           .error) {
    logLine("✅ CSR mit TPM2-Provider erstellt (OpenSSL 3.0+)");
    return ok();
  }
  logLine("🔄 Provider nicht verfügbar, versuche Engine-API...");
  if (!runTool({"openssl", "req", "-new", "-keyform", "engine", "-engine", "tpm2", "-key", handle, "-subj", subject,
                "-out", csrPath},
               ctx)
           .error) {
    logLine("✅ CSR mit TPM2-Engine erstellt (OpenSSL 1.x)");
    return ok();
  }
  return fail("weder Provider noch Engine verfügbar");
}

Status Identity::requestCertificateFallback() {
  logLine("🔄 Fallback: Erstelle Key mit OpenSSL (nicht im TPM)");

  const std::string dir = useGatewayDirectory();
  if (auto st = makeDirs(dir, kCertDirMode); !st) {
    return fail(fmt::format("failed to create certs directory {}", dir), st.error());
  }
  auto work = PrivateWorkDir::create(paths_.tmpDir);
  if (!work) return fail("failed to create temporary directory", work.error());
  const std::string tmpKey = work->file("device.key");
  const std::string tmpCSR = work->file("device.csr");
  const std::string tmpCert = work->file("device.crt");
  const Context& ctx = rootCtx_;

  logf("🔐 Erstelle Private Key: {}", tmpKey);
  if (auto res = runTool({"openssl", "genrsa", "-out", tmpKey, "2048"}, ctx); res.error) {
    return fail("failed to generate key", *res.error);
  }
  if (!fileExists(tmpKey)) return fail(fmt::format("key file was not created: {}", tmpKey));
  logLine("✅ Private Key erstellt");

  logf("📝 Erstelle CSR mit Key: {}", tmpKey);
  if (auto res =
          runTool({"openssl", "req", "-new", "-key", tmpKey, "-subj", csrSubject(deviceID_), "-out", tmpCSR}, ctx);
      res.error) {
    return fail("failed to create CSR", *res.error);
  }
  if (!fileExists(tmpCSR)) return fail(fmt::format("CSR file was not created: {}", tmpCSR));

  logLine("🔍 Validiere CSR-Key-Paarung...");
  const Modulus csrModulus = readModulus("req", tmpCSR, ctx);
  if (csrModulus.error) return fail("failed to read CSR modulus", *csrModulus.error);
  const Modulus keyModulus = readModulus("rsa", tmpKey, ctx);
  if (keyModulus.error) return fail("failed to read key modulus", *keyModulus.error);
  if (csrModulus.text != keyModulus.text) return fail("CSR wurde nicht mit dem richtigen Key erstellt!");
  logLine("✅ CSR wurde korrekt mit dem Key erstellt");

  auto csr = readFile(tmpCSR);
  if (!csr) return fail("failed to read CSR", csr.error());
  logf("📄 CSR erstellt (Größe: {} bytes)", csr->size());

  logLine("📤 Sende CSR an Backend...");
  auto signedCert =
      exchangeSignCSR(signCSREndpoint(config_.config()->GatewayURL, paths_.backendHTTPPort), *csr, deviceID_, ctx);
  if (!signedCert) return tl::unexpected(signedCert.error());

  logLine("💾 Speichere Zertifikate...");
  const auto cfg = config_.config();
  auto key = readFile(tmpKey);
  if (!key) return fail("failed to read key", key.error());
  logf("📝 Schreibe Key nach: {} (Größe: {} bytes)", cfg->KeyFile, key->size());
  if (auto st = writeFileAtomic(cfg->KeyFile, *key, kKeyFileMode); !st) return fail("failed to write key", st.error());
  auto written = readFile(cfg->KeyFile);
  if (!written) return fail("failed to verify written key", written.error());
  if (written->size() != key->size()) {
    return fail(fmt::format("key size mismatch: written {} bytes, expected {} bytes", written->size(), key->size()));
  }
  logLine("✅ Key erfolgreich geschrieben und verifiziert");
  // From here on the new key is in place even when a later step fails.

  if (auto st = writeFileAtomic(tmpCert, signedCert->certificate, kCertFileMode); !st) {
    return fail("failed to write temporary certificate", st.error());
  }

  logLine("🔍 Validiere Zertifikat-CSR-Paarung...");
  // An unreadable certificate leaves certModulus.text empty, which the key comparison below
  // then rejects.
  const Modulus certModulus = readModulus("x509", tmpCert, ctx);
  if (certModulus.error) {
    logf("⚠️  Warnung: Konnte Zertifikat-Modulus nicht lesen: {}", certModulus.error->text());
  } else if (certModulus.text != csrModulus.text) {
    removeQuietly(tmpCert);
    logOldCertificate();
    return fail(kOldCertificateError);
  } else {
    logLine("✅ Zertifikat passt zum CSR");
  }

  logLine("🔍 Validiere Key-Zertifikat-Paarung...");
  const Modulus storedKeyModulus = readModulus("rsa", cfg->KeyFile, ctx);
  if (storedKeyModulus.error) {
    logf("⚠️  Warnung: Konnte Key-Modulus nicht lesen: {}", storedKeyModulus.error->text());
  } else if (storedKeyModulus.text != certModulus.text) {
    removeQuietly(tmpCert);
    return fail("Key und Zertifikat passen nicht zusammen!");
  } else {
    logLine("✅ Key und Zertifikat passen zusammen");
  }

  if (auto st = writeFileAtomic(cfg->CertFile, signedCert->certificate, kCertFileMode); !st) {
    removeQuietly(tmpCert);
    return fail("failed to write certificate", st.error());
  }
  if (auto st = writeFileAtomic(cfg->CAFile, signedCert->caCertificate, kCertFileMode); !st) {
    return fail("failed to write CA certificate", st.error());
  }
  for (const auto& f : {tmpCert, tmpKey, tmpCSR}) removeQuietly(f);
  logLine("✅ Zertifikate erfolgreich angefordert und gespeichert (Fallback-Modus)");
  return ok();
}

}  // namespace orvella

namespace orvella {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, X509Free>;

Owned<BIO> memBIO(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Owned<X509> firstCertificate(std::string_view pem) {
  auto bio = memBIO(pem);
  Owned<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string localTime(WallTime t) {
  return formatRFC3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

double randomUnit() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Result<RenewalAnswer> checkRenewedCertificate(const SignedCertificate& answer, std::string_view csrPEM,
                                              std::string_view currentCertPEM, std::string_view deviceID) {
  auto cert = firstCertificate(answer.certificate);
  if (!cert) return fail("renewed certificate unreadable");
  auto current = firstCertificate(currentCertPEM);
  if (current && derOf(current.get()) == derOf(cert.get())) return RenewalAnswer::CurrentCertificate;

  auto csrBIO = memBIO(csrPEM);
  Owned<X509_REQ> csr(csrBIO ? PEM_read_bio_X509_REQ(csrBIO.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!csr) return fail("renewal CSR unreadable");
  if (EVP_PKEY_eq(X509_REQ_get0_pubkey(csr.get()), X509_get0_pubkey(cert.get())) != 1) {
    ERR_clear_error();
    return fail("renewed certificate does not match the key");
  }
  if (const std::string cn = commonName(cert.get()); cn != deviceID)
    return fail(fmt::format("renewed certificate names another device (CN={})", cn));

  Owned<X509_STORE> store(X509_STORE_new());
  auto caBIO = memBIO(answer.caCertificate);
  int added = 0;
  while (caBIO) {
    Owned<X509> ca(PEM_read_bio_X509(caBIO.get(), nullptr, nullptr, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store.get(), ca.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (!store || added == 0) return fail("renewal answer holds no CA certificate");
  Owned<X509_STORE_CTX> vctx(X509_STORE_CTX_new());
  if (!vctx || X509_STORE_CTX_init(vctx.get(), store.get(), cert.get(), nullptr) != 1)
    return fail("renewed certificate: verification unavailable");
  X509_STORE_CTX_set_flags(vctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(vctx.get()) != 1) {
    const std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
    ERR_clear_error();
    return fail("renewed certificate does not chain to the returned CA: " + reason);
  }

  auto fresh = certificateValidityFromPEM(answer.certificate);
  if (!fresh) return fail("renewed certificate", fresh.error());
  if (current) {
    auto old = certificateValidityFromPEM(currentCertPEM);
    if (old && fresh->notAfter <= old->notAfter)
      return fail(fmt::format("renewed certificate does not end later than the current one ({})",
                              localTime(old->notAfter)));
  }
  return RenewalAnswer::Accepted;
}

void Identity::refreshLocked() {
  const auto cfg = config_.config();
  auto pem = readFile(cfg->CertFile);
  if (!pem) {
    certHash_.clear();
    validity_.reset();
    return;
  }
  if (*pem == certHash_) return;
  certHash_ = *pem;
  auto v = certificateValidityFromPEM(*pem);
  if (!v) {
    validity_.reset();
    logf("⚠️  Gültigkeit des Zertifikats nicht lesbar: {}", v.error().text());
    return;
  }
  validity_ = *v;
  wakeWatcher();
  draw_ = randomUnit();
  refusedByGateway_ = false;
  retryNotBefore_ = {};
  lastExpiryWarning_.reset();
  clockWarned_ = false;
  logf("📜 Zertifikat gültig von {} bis {} (Erneuerung ab {})", localTime(v->notBefore), localTime(v->notAfter),
       localTime(renewalPoint(*v, draw_)));
}

bool Identity::clockUsableLocked(WallTime now) {
  if (!validity_) return false;
  if (clockPlausible(*validity_, now, agentBuildTime())) {
    clockWarned_ = false;
    return true;
  }
  if (!clockWarned_) {
    clockWarned_ = true;
    logf("⚠️  Systemuhr unplausibel ({}; Zertifikat gültig ab {}, Build vom {}) - keine Entscheidung über die "
         "Gültigkeit, keine Erneuerung",
         localTime(now), localTime(validity_->notBefore), localTime(agentBuildTime()));
  }
  return false;
}

void Identity::warnIfEndingSoonLocked(WallTime now) {
  const auto remaining = validity_->notAfter - now;
  if (remaining >= std::chrono::hours(24 * kExpiryWarningDays)) return;
  const auto steadyNow = Clock::now();
  if (lastExpiryWarning_ && steadyNow - *lastExpiryWarning_ < std::chrono::hours(24)) return;
  lastExpiryWarning_ = steadyNow;
  const auto days = std::chrono::duration_cast<std::chrono::hours>(remaining).count() / 24;
  logf("⚠️  Zertifikat läuft in {} Tagen ab ({})", std::max<long>(days, 0), localTime(validity_->notAfter));
}

bool Identity::renewalDueLocked(WallTime now) const {
  if (!validity_ || now < retryNotBefore_) return false;
  return refusedByGateway_ || now >= renewalPoint(*validity_, draw_);
}

bool Identity::renewLocked(WallTime now) {
  const CertificateValidity v = *validity_;
  refusedByGateway_ = false;
  auto result = renewUnlocked();
  const auto delay = renewalRetryDelay(v, now, randomUnit());
  if (!result) {
    retryNotBefore_ = now + delay;
    logf("⚠️  Zertifikatserneuerung fehlgeschlagen: {} - nächster Versuch in {}", result.error().text(),
         goDuration(delay));
    return false;
  }
  if (*result == RenewalAnswer::CurrentCertificate) {
    retryNotBefore_ = now + delay;
    if (currentAnswerLogged_ != certHash_) {
      currentAnswerLogged_ = certHash_;
      logf("ℹ️  Backend hat das aktuelle Zertifikat zurückgegeben - Identität bleibt unverändert, nächster Versuch in {}",
           goDuration(delay));
    }
    return false;
  }
  noteClientIdentityChanged();
  refreshLocked();
  return true;
}

Result<RenewalAnswer> Identity::renewCertificate() {
  std::lock_guard lk(mu_);
  auto r = renewUnlocked();
  if (r && *r == RenewalAnswer::Accepted) {
    noteClientIdentityChanged();
    refreshLocked();
  }
  return r;
}

// The software key is kept: it never left this device (mode 0600), a new key would not lock out
// whoever might have copied it (they could renew as well), and keeping it means a renewal
// replaces only certificate and CA, the same two files as with a TPM key, which makes the store's
// pair replacement the only step that must be crash-safe.
Result<RenewalAnswer> Identity::renewUnlocked() {
  const auto cfg = config_.config();
  auto current = readFile(cfg->CertFile);
  if (!current) return fail("failed to read certificate", current.error());
  auto key = readFile(cfg->KeyFile);
  if (!key) return fail("failed to read key", key.error());
  auto work = PrivateWorkDir::create(paths_.tmpDir);
  if (!work) return fail("failed to create temporary directory", work.error());
  const std::string csrPath = work->file("renew.csr");
  const Context& ctx = rootCtx_;

  logf("🔄 Erneuere Zertifikat (gültig bis {})...", validity_ ? localTime(validity_->notAfter) : std::string("?"));
  if (std::string_view(*key).starts_with(kTPMKeyReferencePrefix)) {
    const std::string handle(trimASCIISpace(std::string_view(*key).substr(kTPMKeyReferencePrefix.size())));
    if (auto st = createCSRWithTPM(handle, csrPath); !st) return fail("failed to create CSR", st.error());
  } else if (auto res = runTool({"openssl", "req", "-new", "-key", cfg->KeyFile, "-subj", csrSubject(deviceID_),
                                 "-out", csrPath},
                                ctx);
             res.error) {
    return fail("failed to create CSR", *res.error);
  }
  auto csr = readFile(csrPath);
  if (!csr) return fail("failed to read CSR", csr.error());

  logLine("📤 Sende CSR an Backend...");
  auto answer = exchangeSignCSR(signCSREndpoint(cfg->GatewayURL, paths_.backendHTTPPort), *csr, deviceID_, ctx);
  if (!answer) return tl::unexpected(answer.error());
  auto verdict = checkRenewedCertificate(*answer, *csr, *current, deviceID_);
  if (!verdict || *verdict == RenewalAnswer::CurrentCertificate) return verdict;

  if (auto st = storeCertificatePair(*cfg, answer->certificate, answer->caCertificate); !st)
    return tl::unexpected(st.error());
  logLine("✅ Zertifikat erneuert und gespeichert");
  return RenewalAnswer::Accepted;
}

void Identity::beforeConnect() {
  std::lock_guard lk(mu_);
  if (!recovered_) {
    recovered_ = true;
    if (auto r = recoverCertificatePair(*config_.config()); !r)
      logf("⚠️  Zertifikatsspeicher: {}", r.error().text());
    wakeWatcher();
  }
  refreshLocked();
  const WallTime now = std::chrono::system_clock::now();
  if (!clockUsableLocked(now)) return;
  warnIfEndingSoonLocked(now);
  if (renewalDueLocked(now)) (void)renewLocked(now);
}

void Identity::handshakeRefused(TLSAlert alert) {
  if (alert != TLSAlert::CertificateExpired) return;
  std::lock_guard lk(mu_);
  if (!refusedByGateway_) logLine("⚠️  Gateway hat das Client-Zertifikat als abgelaufen abgelehnt - Erneuerung sofort");
  refusedByGateway_ = true;
  wakeWatcher();
}

void Identity::wakeWatcher() {
  boost::asio::io_context* loop = loop_.load();
  if (!loop) return;  // not watching yet: the first check comes when it starts
  boost::asio::post(*loop, [this] {
    if (watchCtx_.done()) return;
    if (checking_) {
      checkAgain_ = true;
      return;
    }
    renewalTimer_->cancel();
    startRenewalCheck();
  });
}

void Identity::watchRenewal(boost::asio::io_context& loop, std::function<void()> reconnect) {
  if (loop_.load()) return;
  renewalTimer_.emplace(loop);
  reconnect_ = std::move(reconnect);
  loop_.store(&loop);
  boost::asio::post(loop, [this] { startRenewalCheck(); });
}

void Identity::startRenewalCheck() {
  if (watchCtx_.done()) return;
  if (checking_) {
    checkAgain_ = true;
    return;
  }
  checking_ = true;
  {
    std::lock_guard lk(wakeMu_);
    checkRunning_ = true;
  }
  // A job of the blocking pool: the check reads the certificate, and a renewal signs with the
  // TPM and asks the gateway within their own time limits.
  runBlocking("cert-renewal", [this] {
    const Clock::duration next = checkRenewal();
    boost::asio::post(*loop_.load(), [this, next] { renewalCheckEnded(next); });
    // Notified under the lock: the destructor may destroy the condition variable as soon as it
    // sees the flag.
    std::lock_guard lk(wakeMu_);
    checkRunning_ = false;
    ended_.notify_all();
  });
}

void Identity::renewalCheckEnded(Clock::duration next) {
  checking_ = false;
  if (watchCtx_.done()) return;
  if (checkAgain_) {
    checkAgain_ = false;
    next = Clock::duration::zero();
  }
  armRenewalTimer(next);
}

void Identity::armRenewalTimer(Clock::duration in) {
  renewalTimer_->expires_after(in);
  renewalTimer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: an early check took its place, or the loop ends
    startRenewalCheck();
  });
}

// Wakes at the renewal point (or the end of a retry wait), and at least once a minute so a clock
// that was set meanwhile is noticed.
Clock::duration Identity::checkRenewal() {
  constexpr Clock::duration kLongestSleep = std::chrono::seconds(60);
  while (!watchCtx_.done()) {
    Clock::duration sleep = kLongestSleep;
    bool renewed = false;
    {
      std::lock_guard lk(mu_);
      refreshLocked();
      const WallTime now = std::chrono::system_clock::now();
      if (recovered_ && clockUsableLocked(now)) {
        warnIfEndingSoonLocked(now);
        if (renewalDueLocked(now)) {
          renewed = renewLocked(now);
        } else {
          WallTime due = std::max(renewalPoint(*validity_, draw_), retryNotBefore_);
          if (refusedByGateway_) due = std::max(now, retryNotBefore_);
          sleep = std::clamp<Clock::duration>(due - now, std::chrono::milliseconds(10), kLongestSleep);
        }
      }
    }
    if (!renewed) return sleep;
    if (reconnect_) reconnect_();
  }
  return kLongestSleep;
}

}  // namespace orvella
