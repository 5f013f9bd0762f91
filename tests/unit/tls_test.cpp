#include "support/tls.hpp"
#include "support/tls_alert.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <thread>

#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/log.hpp"
#include "support/tls_sessions.hpp"
#include "swtpm_fixture.hpp"
#include "test_util.hpp"
#include "tls_config.hpp"

namespace orvella {
namespace {

using namespace orvella::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kTPMHandle = 0x81000000;

// ---------------------------------------------------------------------------------------------

TEST(ParseTPMKeyHandle, AcceptsHexAndDecimalWithin32Bits) {
  const std::pair<const char*, uint32_t> good[] = {
      {"TPM_KEY_HANDLE=0x81000000\n", 2164260864u}, {"TPM_KEY_HANDLE=2164260864", 2164260864u},
      {"TPM_KEY_HANDLE=0X81000000", 2164260864u},   {"TPM_KEY_HANDLE= \t0x81000001 \r\n", 2164260865u},
      {"TPM_KEY_HANDLE=0xffffffff", 4294967295u},
  };
  for (auto [text, handle] : good) {
    auto h = parseTPMKeyHandle(text);
    ASSERT_TRUE(h) << text << ": " << h.error().text();
    EXPECT_EQ(*h, handle) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"TPM_KEY_HANDLE=", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"TPM_KEY_HANDLE=\n", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"TPM_KEY_HANDLE=0x", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"TPM_KEY_HANDLE=0x181000000", "strconv.ParseUint: parsing \"181000000\": value out of range"},
      {"TPM_KEY_HANDLE=4294967296", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"TPM_KEY_HANDLE=0x8100zz00", "strconv.ParseUint: parsing \"8100zz00\": invalid syntax"},
      {"TPM_KEY_HANDLE=81000000h", "strconv.ParseUint: parsing \"81000000h\": invalid syntax"},
      {"TPM_KEY_HANDLE=-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"TPM_KEY_HANDLE=0x 81", "strconv.ParseUint: parsing \" 81\": invalid syntax"},
      {"TPM_KEY_HANDLE=12\"3", "strconv.ParseUint: parsing \"12\\\"3\": invalid syntax"},
  };
  for (auto [text, error] : bad) {
    auto h = parseTPMKeyHandle(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().text(), error) << text;
  }
}

// A TPM that reports a fixed RSA public key, so the TPM path can be walked without a TPM.
class FixedKeyTPM : public tpmcrypto::TPM {
 public:
  explicit FixedKeyTPM(EVP_PKEY* key, std::optional<Error> openError = std::nullopt) : openError_(openError) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n);
    pub_.publicArea.type = TPM2_ALG_RSA;
    pub_.publicArea.unique.rsa.size = static_cast<UINT16>(BN_bn2bin(n, pub_.publicArea.unique.rsa.buffer));
    BN_free(n);
  }
  Result<std::unique_ptr<tpmcrypto::Channel>> Open(const std::string&) const override {
    if (openError_) return tl::unexpected(*openError_);
    return std::make_unique<tpmcrypto::Channel>();
  }
  Result<TPM2B_PUBLIC> ReadPublic(tpmcrypto::Channel&, uint32_t) const override { return pub_; }

 private:
  std::optional<Error> openError_;
  TPM2B_PUBLIC pub_{};
};

// RSA key generation is slow; one PKI serves every test.
const TestPKI& sharedPKI() {
  static const TestPKI* pki = new TestPKI();
  return *pki;
}

class TLSFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = &sharedPKI(); }

  void SetUp() override { resetFiles(); }
  // A complete PEM identity issued by the test CA.
  void resetFiles() {
    cfg_ = Config{};
    cfg_.CertFile = dir_ / "device.crt";
    cfg_.KeyFile = dir_ / "device.key";
    cfg_.CAFile = dir_ / "ca.crt";
    put(cfg_.CertFile, toPEM(pki_->clientCert.get()));
    put(cfg_.KeyFile, toPEM(pki_->clientKey.get()));
    put(cfg_.CAFile, toPEM(pki_->ca.get()));
  }

  static inline const TestPKI* pki_ = nullptr;
  TempRoot tempRoot_{"orvella-tls"};
  fs::path dir_ = tempRoot_.path();
  Config cfg_;
};

TEST_F(TLSFiles, ReportsEachFailureOfThePEMAndTPMPaths) {
  const std::string missing = (dir_ / "missing").string();
  const std::string garbageBlock = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const std::string otherKey = toPEM(newRSAKey().get());
  const std::string tpmRef = "TPM_KEY_HANDLE=0x81000000\n";
  FixedKeyTPM tpm(pki_->clientKey.get());
  FixedKeyTPM otherTPMKey(pki_->serverKey.get());
  FixedKeyTPM noTPM(pki_->clientKey.get(), Error("open /dev/tpm0", Error("no such file or directory")));

  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool local;
    const tpmcrypto::TPM* tpm;
    std::string want;
  } cases[] = {
      {"handle without digits", [](Config& c) { put(c.KeyFile, "TPM_KEY_HANDLE="); }, true, &tpm,
       "failed to parse TPM handle: strconv.ParseUint: parsing \"\": invalid syntax"},
      {"handle above 32 bits", [](Config& c) { put(c.KeyFile, "TPM_KEY_HANDLE=0x181000000\n"); }, true, &tpm,
       "failed to parse TPM handle: strconv.ParseUint: parsing \"181000000\": value out of range"},
      {"no TPM", [&](Config& c) { put(c.KeyFile, tpmRef); }, true, &noTPM,
       "failed to load TPM signer: cannot open TPM: open /dev/tpm0: no such file or directory"},
      {"TPM: certificate missing",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         c.CertFile = missing;
       },
       true, &tpm, "failed to read certificate: open " + missing + ": no such file or directory"},
      {"TPM: certificate without PEM",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         put(c.CertFile, "not pem");
       },
       true, &tpm, "failed to decode certificate PEM"},
      {"TPM: certificate does not parse",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         put(c.CertFile, garbageBlock);
       },
       true, &tpm, "failed to parse certificate: x509: malformed certificate"},
      {"TPM: CA missing",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         c.CAFile = missing;
       },
       true, &tpm, "failed to read CA certificate: open " + missing + ": no such file or directory"},
      {"TPM: CA without certificates",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         put(c.CAFile, otherKey);
       },
       true, &tpm, "failed to parse CA certificate"},
      {"TPM: key of another certificate", [&](Config& c) { put(c.KeyFile, tpmRef); }, true, &otherTPMKey,
       "failed to build TLS configuration: private key does not match public key"},
      {"PEM: certificate missing", [&](Config& c) { c.CertFile = missing; }, true, &tpm,
       "failed to load certificate: open " + missing + ": no such file or directory"},
      {"PEM: key missing", [&](Config& c) { c.KeyFile = missing; }, true, &tpm,
       "failed to load certificate: open " + missing + ": no such file or directory"},
      {"PEM: key of another certificate", [&](Config& c) { put(c.KeyFile, otherKey); }, true, &tpm,
       "failed to load certificate: tls: private key does not match public key"},
      {"PEM: files switched",
       [&](Config& c) {
         put(c.KeyFile, toPEM(pki_->clientCert.get()));
         put(c.CertFile, toPEM(pki_->clientKey.get()));
       },
       true, &tpm,
       "failed to load certificate: tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched"},
      {"PEM: certificate file of other blocks",
       [&](Config& c) {
         put(c.CertFile,
             "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n-----BEGIN B-----\naGVsbG8=\n-----END B-----\n");
       },
       true, &tpm,
       "failed to load certificate: tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
       "skipping PEM blocks of the following types: [A B]"},
      {"PEM: key file holds the certificate", [&](Config& c) { put(c.KeyFile, toPEM(pki_->clientCert.get())); }, true,
       &tpm, "failed to load certificate: tls: found a certificate rather than a key in the PEM for the private key"},
      {"PEM: key file of other blocks",
       [&](Config& c) {
         put(c.KeyFile, toPEM(pki_->clientCert.get()) + "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n");
       },
       true, &tpm,
       "failed to load certificate: tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
       "after skipping PEM blocks of the following types: [CERTIFICATE A]"},
      {"PEM: damaged key",
       [&](Config& c) { put(c.KeyFile, "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8=\n-----END RSA PRIVATE KEY-----\n"); },
       true, &tpm, "failed to load certificate: tls: failed to parse private key"},
      {"PEM: certificate does not parse", [&](Config& c) { put(c.CertFile, garbageBlock); }, true, &tpm,
       "failed to load certificate: x509: malformed certificate"},
      {"PEM: key reference while the TPM is off",
       [&](Config& c) {
         put(c.KeyFile, tpmRef);
         c.TPM = false;
       },
       true, &tpm, "failed to load certificate: tls: failed to find any PEM data in key input"},
      {"PEM: CA without certificates, public gateway", [&](Config& c) { put(c.CAFile, garbageBlock); }, false, &tpm,
       "failed to parse CA certificate"},
      {"PEM: CA missing", [&](Config& c) { c.CAFile = missing; }, true, &tpm,
       "failed to read CA certificate: open " + missing + ": no such file or directory"},
  };
  for (auto& c : cases) {
    resetFiles();
    Config cfg = cfg_;
    c.change(cfg);
    LogCapture log;
    auto tls = loadTLSConfig(cfg, "gw.test", c.local, *c.tpm, "");
    ASSERT_FALSE(tls) << c.name;
    EXPECT_EQ(tls.error().text(), c.want) << c.name;
  }
}

TEST_F(TLSFiles, LoadsPKCS1PKCS8AndSEC1KeysAndChoosesTheTPMPathOnlyForReferences) {
  EVPKeyPtr ecKey = newECKey();
  X509Ptr ecCert = pki_->issueClientCert(ecKey.get());
  const std::pair<std::string, std::string> pairs[] = {
      {toPEM(pki_->clientCert.get()), toPEM(pki_->clientKey.get(), /*traditional=*/true)},
      {toPEM(pki_->clientCert.get()), toPEM(pki_->clientKey.get())},
      {toPEM(ecCert.get()), toPEM(ecKey.get(), /*traditional=*/true)},
      {toPEM(ecCert.get()), "junk before the key\n" + toPEM(ecKey.get())},
  };
  for (const auto& [cert, key] : pairs) {
    put(cfg_.CertFile, cert);
    put(cfg_.KeyFile, key);
    LogCapture log;
    auto tls = loadTLSConfig(cfg_, "gw.test", true);
    ASSERT_TRUE(tls) << key.substr(0, 40) << ": " << tls.error().text();
    EXPECT_EQ(log.text().find("TPM-Key erkannt"), std::string::npos);
  }
  // Ordinary keys stay with the default provider even after external keys have been made.
  auto external = makeRSAPublicKey(std::vector<uint8_t>(256, 0xC5), 65537);
  ASSERT_TRUE(external);
  FixedKeyTPM tpm(pki_->clientKey.get());
  put(cfg_.KeyFile, "TPM_KEY_HANDLE=0x81000000\n");
  put(cfg_.CertFile, toPEM(pki_->clientCert.get()));
  {
    LogCapture log;
    ASSERT_TRUE(loadTLSConfig(cfg_, "gw.test", true, tpm, ""));
    EXPECT_NE(log.text().find("🔐 TPM-Key erkannt - verwende TPMRSASigner für mTLS"), std::string::npos);
    EXPECT_NE(log.text().find("✅ TLS-Konfiguration mit TPM-Key geladen"), std::string::npos);
  }
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(pki_->clientKey.get())), "default");
}

TEST(DeviceCAPeerCheck, AnEmptyCertificateListIsRefused) {
  const TestPKI& pki = sharedPKI();
  TLSSettings s;
  s.chain.push_back(copyOf(pki.clientCert.get()));
  s.key = copyOf(pki.clientKey.get());
  s.check = ServerCheck::DeviceCA;
  s.caPool = storeOf({pki.ca.get()});
  s.acceptUnverifiedDeviceCA = true;  // not even the development switch lets an empty list through
  auto cfg = TLSConfig::create(std::move(s));
  ASSERT_TRUE(cfg) << cfg.error().text();
  X509StorePtr store = storeOf({pki.ca.get()});
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(ctx, store.get(), nullptr, nullptr), 1);
  auto st = (*cfg)->checkDeviceCAPeer(ctx);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no certificates provided");
}

TEST(TLSConfigCreate, RefusesIncompleteSettings) {
  const TestPKI& pki = sharedPKI();
  auto base = [&] {
    TLSSettings s;
    s.chain.push_back(copyOf(pki.clientCert.get()));
    s.key = copyOf(pki.clientKey.get());
    s.serverName = "gw.test";
    return s;
  };
  TLSSettings mismatched = base();
  mismatched.key = copyOf(pki.serverKey.get());
  TLSSettings noPool = base();
  noPool.check = ServerCheck::DeviceCA;
  TLSSettings noName = base();
  noName.serverName = "";
  const std::pair<TLSSettings*, const char*> cases[] = {
      {&mismatched, "private key does not match public key"},
      {&noPool, "no CA pool for the device CA check"},
      {&noName, "no server name to verify the server against"},
  };
  for (auto [settings, want] : cases) {
    auto cfg = TLSConfig::create(std::move(*settings));
    ASSERT_FALSE(cfg) << want;
    EXPECT_EQ(cfg.error().text(), want);
  }
}

// ---------------------------------------------------------------------------------------------
// Handshakes against a loopback server that requires a client certificate from the device CA.

class Handshakes : public TLSFiles {
 protected:
  static void SetUpTestSuite() {
    TLSFiles::SetUpTestSuite();
    missingTPM_ = softwareTPMMissing();
    if (missingTPM_.empty()) {
      auto tpm = SoftwareTPM::start();
      ASSERT_TRUE(tpm) << tpm.error().text();
      tpm_ = std::move(*tpm);
      auto st = tpm_->createPersistentKey(kTPMHandle, "rsa2048");
      ASSERT_TRUE(st) << st.error().text();
      auto signer = tpmcrypto::LoadTPMSignerWithTPM(tpmcrypto::realTPM(), tpm_->tcti(), kTPMHandle);
      ASSERT_TRUE(signer) << signer.error().text();
      auto pub = makeRSAPublicKey(signer->Public().N, signer->Public().E);
      ASSERT_TRUE(pub);
      tpmCert_ = pki_->issueClientCert(pub->get()).release();
    }
    serverCert_ = pki_->issueServerCert(serverProfile("gw.test", {"gw.test"}, {"127.0.0.1"})).release();
  }
  static void TearDownTestSuite() {
    X509_free(tpmCert_);
    X509_free(serverCert_);
    tpmCert_ = serverCert_ = nullptr;
    tpm_.reset();
  }

  void useTPMKey() {
    if (!missingTPM_.empty()) GTEST_SKIP() << missingTPM_;
    put(cfg_.KeyFile, "TPM_KEY_HANDLE=0x81000000\n");
    put(cfg_.CertFile, toPEM(tpmCert_));
  }

  Result<std::shared_ptr<const TLSConfig>> load(const std::string& host, bool local) {
    return loadTLSConfig(cfg_, host, local, tpmcrypto::realTPM(), tpm_ ? tpm_->tcti() : "");
  }

  ServerSetup serverSetup(int version = 0, std::string sigalgs = "") const {
    ServerSetup s;
    s.cert = serverCert_;
    s.key = pki_->serverKey.get();
    s.clientCA = pki_->ca.get();
    s.version = version;
    s.clientSigalgs = std::move(sigalgs);
    return s;
  }

  // Handshakes with every protocol and client signature scheme the device uses and checks what
  // the server saw.
  void expectAllSchemesWork(const std::string& expectedCN) {
    LogCapture log;
    auto tls = load("127.0.0.1", true);
    ASSERT_TRUE(tls) << tls.error().text();
    const struct {
      const char* name;
      int version;
      const char* sigalgs;
      int wantNid;
    } cases[] = {
        {"TLS 1.2 PKCS#1 v1.5", TLS1_2_VERSION, "RSA+SHA256", NID_rsaEncryption},
        {"TLS 1.2 PKCS#1 v1.5 SHA-384", TLS1_2_VERSION, "RSA+SHA384", NID_rsaEncryption},
        {"TLS 1.2 PSS", TLS1_2_VERSION, "rsa_pss_rsae_sha256", NID_rsassaPss},
        {"TLS 1.3", TLS1_3_VERSION, "", NID_rsassaPss},
        {"TLS 1.3 PSS SHA-512", TLS1_3_VERSION, "rsa_pss_rsae_sha512", NID_rsassaPss},
    };
    for (const auto& c : cases) {
      LoopbackTLSServer server(serverSetup(c.version, c.sigalgs));
      auto st = handshakeWith(**tls, server.port());
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      auto rec = server.next();
      ASSERT_TRUE(rec) << c.name;
      EXPECT_TRUE(rec->ok) << c.name << ": " << rec->error;
      EXPECT_EQ(rec->version, c.version) << c.name;
      EXPECT_EQ(rec->clientCN, expectedCN) << c.name;
      EXPECT_EQ(rec->clientSignatureNid, c.wantNid) << c.name;
    }
  }

  static inline std::string missingTPM_;
  static inline std::unique_ptr<SoftwareTPM> tpm_;
  static inline X509* tpmCert_ = nullptr;
  static inline X509* serverCert_ = nullptr;
};

TEST_F(Handshakes, PEMKeyAuthenticatesWithTLS12AndTLS13) { expectAllSchemesWork("pi-test"); }

TEST_F(Handshakes, TPMKeyAuthenticatesWithTLS12AndTLS13) {
  useTPMKey();
  expectAllSchemesWork("pi-test");
}

TEST_F(Handshakes, PEMPathSendsTheWholeChainAndTPMPathOnlyTheLeaf) {
  LoopbackTLSServer server(serverSetup());
  put(cfg_.CertFile, toPEM(pki_->clientCert.get()) + toPEM(pki_->ca.get()));
  {
    LogCapture log;
    auto tls = load("127.0.0.1", true);
    ASSERT_TRUE(tls) << tls.error().text();
    ASSERT_TRUE(handshakeWith(**tls, server.port()));
    auto rec = server.next();
    ASSERT_TRUE(rec && rec->ok);
    EXPECT_EQ(rec->clientChainLength, 2);
  }
  useTPMKey();
  put(cfg_.CertFile, toPEM(tpmCert_) + toPEM(pki_->ca.get()));
  LogCapture log;
  auto tls = load("127.0.0.1", true);
  ASSERT_TRUE(tls) << tls.error().text();
  ASSERT_TRUE(handshakeWith(**tls, server.port()));
  auto rec = server.next();
  ASSERT_TRUE(rec && rec->ok) << (rec ? rec->error : "no record");
  EXPECT_EQ(rec->clientChainLength, 1);
}

TEST_F(Handshakes, LocalGatewayIsCheckedAgainstTheDeviceCAWithoutHostName) {
  EVPKeyPtr otherCAKey = newRSAKey();
  X509Ptr otherCA = issueCert(caProfile("Other CA"), otherCAKey.get(), nullptr, nullptr);
  X509Ptr intermediate =
      issueCert(caProfile("Device Intermediate"), otherCAKey.get(), pki_->ca.get(), pki_->caKey.get());
  X509Ptr viaIntermediate = issueCert(serverProfile("via-intermediate", {"x.test"}), pki_->serverKey.get(),
                                      intermediate.get(), otherCAKey.get());
  X509Ptr foreignName = pki_->issueServerCert(serverProfile("elsewhere", {"elsewhere.example"}));
  X509Ptr selfSigned =
      issueCert(serverProfile("self", {"gw.test"}, {"127.0.0.1"}), pki_->serverKey.get(), nullptr, nullptr);
  X509Ptr otherIssuer =
      issueCert(serverProfile("other", {"gw.test"}), pki_->serverKey.get(), otherCA.get(), otherCAKey.get());
  CertProfile expiredProfile = serverProfile("expired", {"gw.test"});
  expiredProfile.notBeforeOffsetSeconds = -7200;
  expiredProfile.notAfterOffsetSeconds = -3600;
  X509Ptr expired = pki_->issueServerCert(expiredProfile);
  CertProfile clientOnlyProfile = serverProfile("client-only", {"gw.test"});
  clientOnlyProfile.serverAuth = false;
  clientOnlyProfile.clientAuth = true;
  X509Ptr clientOnly = issueCert(clientOnlyProfile, pki_->serverKey.get(), pki_->ca.get(), pki_->caKey.get());

  const std::string acceptedAnyway =
      "⚠️  Zertifikat nicht von CA signiert (selbstsigniert für lokale Entwicklung) - akzeptiere trotzdem für "
      "lokale "
      "IP";
  const std::string refusedLine = "❌ Zertifikat nicht von CA signiert - Verbindung zur lokalen IP abgelehnt";
  struct Case {
    const char* name;
    X509* cert;
    std::vector<X509*> chain;
    bool insecure;
    bool wantOK;
    std::string wantFailure;
    std::string wantLog;
  } cases[] = {
      {"CA-issued, foreign name", foreignName.get(), {}, false, true, "", ""},
      {"CA-issued through a sent intermediate", viaIntermediate.get(), {intermediate.get()}, false, true, "", ""},
      {"self-signed",
       selfSigned.get(),
       {},
       false,
       false,
       "server certificate not issued by the device CA: self-signed certificate",
       refusedLine},
      {"other CA",
       otherIssuer.get(),
       {},
       false,
       false,
       "server certificate not issued by the device CA: unable to get local issuer certificate",
       refusedLine},
      {"expired",
       expired.get(),
       {},
       false,
       false,
       "server certificate not issued by the device CA: certificate has expired",
       refusedLine},
      {"client-only usage",
       clientOnly.get(),
       {},
       false,
       false,
       "server certificate not issued by the device CA: unsuitable certificate purpose",
       refusedLine},
      {"self-signed, development switch", selfSigned.get(), {}, true, true, "", acceptedAnyway},
      {"other CA, development switch", otherIssuer.get(), {}, true, true, "", acceptedAnyway},
  };
  for (const auto& c : cases) {
    ServerSetup setup = serverSetup();
    setup.cert = c.cert;
    setup.chain = c.chain;
    LoopbackTLSServer server(setup);
    Config cfg = cfg_;
    cfg.InsecureLocalGateway = c.insecure;
    LogCapture log;
    auto tls = loadTLSConfig(cfg, "127.0.0.1", true);
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().text();
    auto st = handshakeWith(**tls, server.port());
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << c.name << ": " << (st ? "" : st.error().text());
    if (!c.wantOK && !st) {
      EXPECT_EQ(st.error().text(), c.wantFailure) << c.name;
    }
    const std::string logged = log.text();
    if (c.wantLog.empty()) {
      EXPECT_EQ(logged.find("Zertifikat nicht von CA signiert"), std::string::npos) << c.name << "\n" << logged;
    } else {
      EXPECT_NE(logged.find(c.wantLog), std::string::npos) << c.name << "\n" << logged;
    }
    const std::string buildLine =
        c.insecure ? "⚠️  Lokale IP erkannt - akzeptiere selbstsignierte Zertifikate für lokale Entwicklung"
                   : "🔒 Lokale IP erkannt";
    EXPECT_NE(logged.find(buildLine), std::string::npos) << c.name << "\n" << logged;
  }
}

// Public gateways answer to the system roots; the test points OpenSSL's default trust file at
// the test CA (SSL_CERT_FILE), standing in for a public root.
class PublicGateway : public Handshakes {
 protected:
  void SetUp() override {
    Handshakes::SetUp();
    rootsFile_ = dir_ / "roots.pem";
    put(rootsFile_, toPEM(pki_->ca.get()));
    fs::create_directory(dir_ / "no-roots");
    ::setenv("SSL_CERT_DIR", (dir_ / "no-roots").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    Handshakes::TearDown();
  }
  void trustTestCA(bool trust) {
    ::setenv("SSL_CERT_FILE", trust ? rootsFile_.c_str() : (dir_ / "none.pem").c_str(), 1);
  }
  fs::path rootsFile_;
};

TEST_F(PublicGateway, ChecksSystemRootsAndTheHostName) {
  X509Ptr ipCert = pki_->issueServerCert(serverProfile("ip", {}, {"127.0.0.1"}));
  struct Case {
    const char* name;
    const char* host;
    X509* cert;
    bool trusted;
    bool wantOK;
    std::string wantSNI;
  } cases[] = {
      {"matching name", "gw.test", serverCert_, true, true, "gw.test"},
      {"matching IP, no SNI", "127.0.0.1", ipCert.get(), true, true, ""},
      {"other name", "other.test", serverCert_, true, false, ""},
      {"issued only by the device CA", "gw.test", serverCert_, false, false, ""},
  };
  for (const auto& c : cases) {
    trustTestCA(c.trusted);
    ServerSetup setup = serverSetup();
    setup.cert = c.cert;
    LoopbackTLSServer server(setup);
    LogCapture log;
    auto tls = load(c.host, false);
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().text();
    EXPECT_NE(log.text().find("🌐 Öffentlicher Server - verwende System-CAs für TLS-Verifizierung"), std::string::npos);
    auto st = handshakeWith(**tls, server.port());
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << c.name << ": " << (st ? "" : st.error().text());
    if (c.wantOK) {
      auto rec = server.next();
      ASSERT_TRUE(rec) << c.name;
      EXPECT_EQ(rec->sniName, c.wantSNI) << c.name;
    } else {
      EXPECT_TRUE(st.error().text().find("certificate verify failed") != std::string::npos) << st.error().text();
    }
  }
}

// The HTTP client adds why the chain did not verify to OpenSSL's verdict, which it tells by the
// error's code.
TEST_F(PublicGateway, TheHttpClientNamesWhyTheCertificateDidNotVerify) {
  X509Ptr ipCert = pki_->issueServerCert(serverProfile("ip", {}, {"127.0.0.1"}));
  trustTestCA(false);
  ServerSetup setup = serverSetup();
  setup.cert = ipCert.get();
  LoopbackTLSServer server(setup);
  auto tls = load("127.0.0.1", false);
  ASSERT_TRUE(tls) << tls.error().text();
  HttpRequest req;
  req.url = fmt::format("https://127.0.0.1:{}/", server.port());
  req.tls = *tls;
  auto resp = httpDo(req, Context::withTimeout(Context::background(), 10s));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            "Get \"" + req.url + "\": tls: certificate verify failed: self-signed certificate in certificate chain");
}

TEST(TLSVerifyFailure, ReadFromTheOpenSSLErrorCode) {
  struct Case {
    unsigned long code;
    bool want;
  } cases[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), true},
      {ERR_PACK(ERR_LIB_X509, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), false},  // another library's reason
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_VERIFY_COOKIE_CALLBACK), false},   // "verify" in its text only
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_UNKNOWN_CA), false},      // the peer's refusal of ours
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCertificateVerifyFailure(c.code), c.want) << c.code;
}

// Without SSL_CERT_FILE the roots come from the hashed certificate directory, read when a chain
// needs them: nothing is loaded up front, the handshake reads the one root it uses.
TEST_F(PublicGateway, RootsComeFromTheHashedDirectoryWhenAChainNeedsThem) {
  const fs::path certs = dir_ / "certs";
  fs::create_directory(certs);
  const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(pki_->ca.get()), nullptr, nullptr, nullptr);
  put(certs / fmt::format("{:08x}.0", hash), toPEM(pki_->ca.get()));
  ::unsetenv("SSL_CERT_FILE");
  struct Case {
    const char* name;
    fs::path dir;
    bool wantOK;
  } cases[] = {{"root in the directory", certs, true}, {"directory without the root", dir_ / "no-roots", false}};
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    auto tls = load("gw.test", false);
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().text();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE((*tls)->applyTo(ctx.get()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0) << c.name;
    LoopbackTLSServer server(serverSetup());
    auto st = handshakeWith(**tls, server.port());
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << c.name << ": " << (st ? "" : st.error().text());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), c.wantOK ? 1 : 0) << c.name;
  }
}

// The roots are the hashed directory and the bundle file together: a root in either is trusted,
// and the bundle is read only for a root the directory does not have. Only the root a handshake
// uses ends up in the store. The bundle holds the system's roots ahead of the test CA, so the root
// is found in the middle of a large file.
TEST_F(PublicGateway, RootsComeFromTheDirectoryOrTheBundle) {
  const fs::path certs = dir_ / "certs";
  fs::create_directory(certs);
  const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(pki_->ca.get()), nullptr, nullptr, nullptr);
  put(certs / fmt::format("{:08x}.0", hash), toPEM(pki_->ca.get()));
  std::string system;
  if (auto text = readFile("/etc/ssl/certs/ca-certificates.crt")) system = *text;
  const fs::path withRoot = dir_ / "bundle-with-root.pem";
  put(withRoot, system + toPEM(pki_->ca.get()) + system);
  const fs::path withoutRoot = dir_ / "bundle-without-root.pem";
  put(withoutRoot, system);
  struct Case {
    const char* name;
    fs::path dir;
    fs::path bundle;
    bool wantOK;
  } cases[] = {
      {"root only in the bundle", dir_ / "no-roots", withRoot, true},
      {"root only in the directory", certs, withoutRoot, true},
      {"root in both", certs, withRoot, true},
      {"root in neither", dir_ / "no-roots", withoutRoot, false},
      {"no bundle file", dir_ / "no-roots", dir_ / "none.pem", false},
  };
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    ::setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
    auto tls = load("gw.test", false);
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().text();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE((*tls)->applyTo(ctx.get()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    LoopbackTLSServer server(serverSetup());
    auto st = handshakeWith(**tls, server.port());
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << c.name << ": " << (st ? "" : st.error().text());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), c.wantOK ? 1 : 0) << c.name;
  }
  // A bundle that changes is indexed again: the root appended later is found.
  const fs::path growing = dir_ / "growing.pem";
  put(growing, system);
  ::setenv("SSL_CERT_DIR", (dir_ / "no-roots").c_str(), 1);
  ::setenv("SSL_CERT_FILE", growing.c_str(), 1);
  for (bool appended : {false, true}) {
    if (appended) put(growing, system + toPEM(pki_->ca.get()));
    auto tls = load("gw.test", false);
    ASSERT_TRUE(tls);
    LoopbackTLSServer server(serverSetup());
    EXPECT_EQ(static_cast<bool>(handshakeWith(**tls, server.port())), appended);
  }
}

// A received alert is a typed fact, read from the error code and not from its text.
TEST(TLSAlerts, ReadFromTheOpenSSLErrorCode) {
  struct Case {
    unsigned long code;
    TLSAlert want;
  } cases[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED), TLSAlert::CertificateExpired},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE), TLSAlert::BadCertificate},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED), TLSAlert::CertificateRequired},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), TLSAlert::None},  // our own verdict
      {ERR_PACK(ERR_LIB_X509, 0, SSL_AD_REASON_OFFSET + 45), TLSAlert::None},
      {0, TLSAlert::None},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsAlertOfOpenSSLError(c.code), c.want) << c.code;
}

// The same configuration drives Boost.Asio streams (as the WebSocket client uses them) and the HTTP
// client.
TEST_F(Handshakes, WorksThroughAsioStreamsAndTheHttpClient) {
  useTPMKey();
  LogCapture log;
  auto tls = load("127.0.0.1", true);
  ASSERT_TRUE(tls) << tls.error().text();
  namespace asio = boost::asio;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    LoopbackTLSServer server(serverSetup(version));
    asio::io_context io;
    asio::ssl::context sslCtx(asio::ssl::context::tls_client);
    ASSERT_TRUE((*tls)->applyTo(sslCtx.native_handle()));
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, sslCtx);
    ASSERT_TRUE((*tls)->applyTo(stream.native_handle()));
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << version << ": " << ec.message();
    asio::write(stream, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")), ec);
    auto rec = server.next();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->ok) << rec->error;
    EXPECT_EQ(rec->version, version);
  }

  LoopbackTLSServer server(serverSetup());
  HttpRequest req;
  req.url = fmt::format("https://127.0.0.1:{}/", server.port());
  req.tls = *tls;
  auto resp = httpDo(req, Context::withTimeout(Context::background(), 10s));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  auto rec = server.next();
  ASSERT_TRUE(rec && rec->ok);
}

TEST_F(Handshakes, OneConfigurationServesConcurrentHandshakes) {
  useTPMKey();
  LogCapture log;
  auto tls = load("127.0.0.1", true);
  ASSERT_TRUE(tls) << tls.error().text();
  LoopbackTLSServer server(serverSetup());
  constexpr int kThreads = 3;
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        if (auto st = handshakeWith(**tls, server.port()); !st) errors[i] = st.error().text();
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    auto rec = server.next();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->ok) << rec->error;
  }
}

TEST_F(Handshakes, ASigningFailureFailsTheHandshakeWithItsCause) {
  if (!missingTPM_.empty()) GTEST_SKIP() << missingTPM_;
  useTPMKey();
  // The key loads (from a TPM that only reports the public key) but every signature needs a TPM
  // that is not there.
  auto signer = tpmcrypto::LoadTPMSignerWithTPM(tpmcrypto::realTPM(), tpm_->tcti(), kTPMHandle);
  ASSERT_TRUE(signer);
  auto pub = makeRSAPublicKey(signer->Public().N, signer->Public().E);
  FixedKeyTPM reportsOnly(pub->get());
  LogCapture log;
  auto tls = loadTLSConfig(cfg_, "127.0.0.1", true, reportsOnly, "/dev/orvella-no-tpm");
  ASSERT_TRUE(tls) << tls.error().text();
  LoopbackTLSServer server(serverSetup(TLS1_3_VERSION));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE((*tls)->applyTo(ctx));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_TRUE((*tls)->applyTo(ssl));
  ERR_clear_error();
  EXPECT_NE(SSL_connect(ssl), 1);
  std::string errors;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    const char* reason = ERR_reason_error_string(code);
    errors += std::string(reason ? reason : "?") + " [" + (flags & ERR_TXT_STRING ? data : "") + "]\n";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  EXPECT_NE(errors.find("external key failed to sign [cannot open TPM device: open /dev/orvella-no-tpm: no such file "
                        "or directory]"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace orvella

// ---------------------------------------------------------------------------------------------
// Kept sessions: a reconnection resumes the last session of the server instead of signing again.

namespace orvella {
namespace {

// The TPM key as TLS sees it, counting the signatures the TPM makes.
class CountingTPMSigner final : public ExternalRSASigner {
 public:
  explicit CountingTPMSigner(tpmcrypto::TPMRSASigner signer) : signer_(std::move(signer)) {}
  Result<std::vector<uint8_t>> sign(std::span<const uint8_t> digest, SignatureHash hash, bool pss) const override {
    ++count;
    const tpmcrypto::Hash h = hash == SignatureHash::SHA384   ? tpmcrypto::Hash::SHA384
                              : hash == SignatureHash::SHA512 ? tpmcrypto::Hash::SHA512
                              : hash == SignatureHash::SHA1   ? tpmcrypto::Hash::SHA1
                                                              : tpmcrypto::Hash::SHA256;
    return signer_.Sign(digest, {.HashFunc = h, .PSS = pss});
  }
  mutable std::atomic<int> count{0};

 private:
  const tpmcrypto::TPMRSASigner signer_;
};

class KeptSessions : public Handshakes {
 protected:
  void SetUp() override {
    Handshakes::SetUp();
    tls_sessions::dropAll();
  }
  void TearDown() override { tls_sessions::dropAll(); }

  ServerSetup resumingServer(int version) const {
    ServerSetup s = serverSetup(version);
    s.resumption = true;
    return s;
  }
  // One handshake and what the server saw of it.
  HandshakeRecord connect(const TLSConfig& tls, LoopbackTLSServer& server) {
    auto st = handshakeWith(tls, server.port());
    EXPECT_TRUE(st) << st.error().text();
    auto rec = server.next();
    EXPECT_TRUE(rec && rec->ok) << (rec ? rec->error : "no handshake");
    return rec.value_or(HandshakeRecord{});
  }
};

// The second connection resumes (TLS 1.2 session ID or ticket, TLS 1.3 ticket) with a
// configuration built anew from the same files, as every reconnection builds one; the server sees
// no client signature then, and still knows the client's certificate from the session.
TEST_F(KeptSessions, AReconnectionResumesWithoutAClientSignature) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    tls_sessions::dropAll();
    LoopbackTLSServer server(resumingServer(version));
    auto first = load("127.0.0.1", true);
    ASSERT_TRUE(first) << first.error().text();
    const HandshakeRecord full = connect(**first, server);
    EXPECT_FALSE(full.resumed);
    EXPECT_NE(full.clientSignatureNid, NID_undef);
    for (int i = 0; i < 3; ++i) {
      auto again = load("127.0.0.1", true);
      ASSERT_TRUE(again);
      const HandshakeRecord resumed = connect(**again, server);
      EXPECT_TRUE(resumed.resumed) << "connection " << i + 2;
      EXPECT_EQ(resumed.clientSignatureNid, NID_undef);
      EXPECT_EQ(resumed.clientCN, "pi-test");
    }
  }
}

// A server that does not resume gets a full handshake every time; a new client certificate and
// key never resume the old identity's session; a server name the session was not made with is
// not offered it; a configuration that accepts an unverified server keeps nothing.
TEST_F(KeptSessions, OfferedOnlyWhereTheSessionBelongs) {
  {
    LoopbackTLSServer declining(serverSetup(TLS1_3_VERSION));
    auto tls = load("127.0.0.1", true);
    ASSERT_TRUE(tls);
    for (int i = 0; i < 2; ++i) {
      const HandshakeRecord rec = connect(**tls, declining);
      EXPECT_FALSE(rec.resumed);
      EXPECT_NE(rec.clientSignatureNid, NID_undef);
    }
  }
  LoopbackTLSServer server(resumingServer(TLS1_3_VERSION));
  auto tls = load("127.0.0.1", true);
  ASSERT_TRUE(tls);
  (void)connect(**tls, server);
  auto otherName = load("localhost", true);
  ASSERT_TRUE(otherName);
  EXPECT_FALSE(connect(**otherName, server).resumed);

  const auto before = tls_sessions::counters();
  EVPKeyPtr newKey = newRSAKey();
  CertProfile renewedProfile;
  renewedProfile.commonName = "pi-renewed";
  renewedProfile.clientAuth = true;
  put(cfg_.CertFile, toPEM(issueCert(renewedProfile, newKey.get(), pki_->ca.get(), pki_->caKey.get()).get()));
  put(cfg_.KeyFile, toPEM(newKey.get()));
  auto renewed = load("127.0.0.1", true);
  ASSERT_TRUE(renewed) << renewed.error().text();
  const HandshakeRecord afterRenewal = connect(**renewed, server);
  EXPECT_FALSE(afterRenewal.resumed);
  EXPECT_EQ(afterRenewal.clientCN, "pi-renewed");
  EXPECT_GT(tls_sessions::counters().dropped, before.dropped);
  EXPECT_TRUE(connect(**load("127.0.0.1", true), server).resumed);

  tls_sessions::dropAll();
  cfg_.InsecureLocalGateway = true;
  auto insecure = load("127.0.0.1", true);
  cfg_.InsecureLocalGateway = false;
  ASSERT_TRUE(insecure);
  (void)connect(**insecure, server);
  EXPECT_FALSE(connect(**insecure, server).resumed);
}

// With the key in the (software) TPM: the full handshake makes one TPM signature, each resumed
// reconnection none.
TEST_F(KeptSessions, AResumedReconnectionMakesNoTPMSignature) {
  if (!missingTPM_.empty()) GTEST_SKIP() << missingTPM_;
  auto tpmSigner = tpmcrypto::LoadTPMSignerWithTPM(tpmcrypto::realTPM(), tpm_->tcti(), kTPMHandle);
  ASSERT_TRUE(tpmSigner) << tpmSigner.error().text();
  auto signer = std::make_shared<CountingTPMSigner>(*tpmSigner);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    tls_sessions::dropAll();
    signer->count = 0;
    auto build = [&] {
      TLSSettings s;
      s.chain.push_back(X509Ptr(X509_dup(tpmCert_)));
      s.key = *makeExternalRSAKey(signer, tpmSigner->Public().N, tpmSigner->Public().E);
      s.serverName = "127.0.0.1";
      s.check = ServerCheck::DeviceCA;
      s.caPool = X509StorePtr(X509_STORE_new());
      X509_STORE_add_cert(s.caPool.get(), pki_->ca.get());
      return TLSConfig::create(std::move(s));
    };
    LoopbackTLSServer server(resumingServer(version));
    auto first = build();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(connect(**first, server).resumed);
    EXPECT_EQ(signer->count, 1);
    auto again = build();
    ASSERT_TRUE(again);
    EXPECT_TRUE(connect(**again, server).resumed);
    EXPECT_EQ(signer->count, 1);
  }
}

}  // namespace
}  // namespace orvella
