#include "identity.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "certificate.hpp"
#include "support/fileutil.hpp"
#include "support/httpclient.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "swtpm_fixture.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDeviceID = "pi-00000000c0ffee42";
constexpr const char* kLongMismatchError =
    "Zertifikat passt nicht zum gesendeten CSR! Das Backend hat möglicherweise ein altes Zertifikat "
    "zurückgegeben (Gerät bereits registriert). Bitte das alte Zertifikat im Backend löschen oder das "
    "Gerät neu registrieren.";

// What "openssl <kind> -noout <flag> -in path" prints; empty when it fails.
std::string opensslPrint(const char* kind, const char* flag, const std::string& path) {
  ProcessOptions o;
  o.argv = {"openssl", kind, "-noout", flag, "-in", path};
  auto r = runProcess(o, Context::background());
  return r.error ? std::string() : r.out;
}

std::string makeCSR(const std::string& dir) {
  ProcessOptions o;
  o.argv = {"openssl", "req",          "-new",  "-newkey",  "rsa:2048", "-nodes",
            "-keyout", dir + "/k.pem", "-subj", "/CN=pi-x", "-out",     dir + "/r.csr"};
  o.output = ProcessOptions::Output::Discard;
  EXPECT_FALSE(runProcess(o, Context::background()).error);
  return readFile(dir + "/r.csr").value_or("");
}

// ---------------------------------------------------------------------------------------------
// Rules without a peer

TEST(SignCSREndpoint, AddsThePortOnlyToABareIPAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5", "http://10.0.0.5:3000/certificates/sign-csr"},
      {" \t10.0.0.5\n", "http://10.0.0.5:3000/certificates/sign-csr"},
      {"10.0.0.5:3000", "http://10.0.0.5:3000/certificates/sign-csr"},
      {"gw-1", "http://gw-1/certificates/sign-csr"},
      {"gw.example.net", "http://gw.example.net/certificates/sign-csr"},
      {"fd00::1", "http://[fd00::1]:3000/certificates/sign-csr"},
      {"[fd00::1]:8443", "http://[fd00::1]:8443/certificates/sign-csr"},
  };
  for (auto [address, url] : cases) EXPECT_EQ(signCSREndpoint(address), url) << address;
  EXPECT_EQ(csrSubject(kDeviceID), "/CN=pi-00000000c0ffee42/O=Orvella/C=DE");
}

TEST(SignCSRRequest, KeepsKeyOrderAndSendsValidityAsNumber) {
  EXPECT_EQ(
      encodeSignCSRRequest("-----BEGIN CERTIFICATE REQUEST-----\nAB+/\n-----END CERTIFICATE REQUEST-----\n", "pi-1<2>"),
      "{\"csr\":\"-----BEGIN CERTIFICATE REQUEST-----\\nAB+/\\n-----END CERTIFICATE REQUEST-----\\n\","
      "\"deviceId\":\"pi-1\\u003c2\\u003e\",\"validityDays\":365}");
}

TEST(SignCSRResponse, AppliesTheBackendRules) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {200, R"({"success":true,"certificate":"C","caCertificate":"CA"})", nullptr},
      {200, R"({"Success":true,"CERTIFICATE":"C","cacertificate":"CA","extra":1})", nullptr},
      {200, R"({"success":true,"certificate":"C","caCertificate":"CA"} and more)", nullptr},
      {500, "internal trouble\n", "CSR request failed: internal trouble\n"},
      {201, R"({"success":true,"certificate":"C","caCertificate":"CA"})",
       R"(CSR request failed: {"success":true,"certificate":"C","caCertificate":"CA"})"},
      {404, "", "CSR request failed: "},
      {200, R"({"success":false,"error":"device unknown"})", "CSR signing failed: device unknown"},
      {200, R"({"success":false})", "CSR signing failed: <nil>"},
      {200, R"({"success":"true","certificate":"C","caCertificate":"CA"})", "CSR signing failed: <nil>"},
      {200, R"({"success":1,"error":42})", "CSR signing failed: 42"},
      {200, R"({"success":false,"error":{"msg":"x","code":4}})", "CSR signing failed: map[code:4 msg:x]"},
      {200, "null", "CSR signing failed: <nil>"},
      {200, R"({"success":true,"caCertificate":"CA"})", "invalid response: missing certificate"},
      {200, R"({"success":true,"certificate":7,"caCertificate":"CA"})", "invalid response: missing certificate"},
      {200, R"({"success":true,"certificate":"C","caCertificate":null})", "invalid response: missing CA certificate"},
      {200, "[1]", "failed to decode response: json: cannot unmarshal array into response object"},
  };
  for (const auto& c : cases) {
    auto r = decodeSignCSRResponse(c.status, c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.body << " -> " << r.error().text();
      EXPECT_EQ(r->certificate, "C");
      EXPECT_EQ(r->caCertificate, "CA");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
  for (const char* garbage : {"", "not json", "{\"success\":tr"}) {
    auto r = decodeSignCSRResponse(200, garbage);
    ASSERT_FALSE(r) << garbage;
    EXPECT_EQ(r.error().message(), "failed to decode response") << garbage;
    EXPECT_NE(r.error().cause(), nullptr) << garbage;
  }
}

TEST(TPMCommands, OwnerAuthGoesToBothOwnerCommandsThroughStdin) {
  auto primary = tpmCreatePrimaryCommand("/w/primary.ctx", "plisk");
  EXPECT_EQ(primary.argv, (std::vector<std::string>{"tpm2_createprimary", "-C", "o", "-c", "/w/primary.ctx", "-G",
                                                    "rsa2048", "-P", "file:-"}));
  EXPECT_EQ(primary.stdinData, "plisk");
  auto evict = tpmEvictControlCommand("/w/device.ctx", "0x81000000", "plisk");
  EXPECT_EQ(evict.argv, (std::vector<std::string>{"tpm2_evictcontrol", "-C", "o", "-c", "/w/device.ctx", "0x81000000",
                                                  "-P", "file:-"}));
  EXPECT_EQ(evict.stdinData, "plisk");

  // No authorization configured: no "-P" at all.
  EXPECT_EQ(tpmCreatePrimaryCommand("/w/p", "").argv,
            (std::vector<std::string>{"tpm2_createprimary", "-C", "o", "-c", "/w/p", "-G", "rsa2048"}));
  EXPECT_EQ(tpmEvictControlCommand("/w/d", "0x81000000", "").argv,
            (std::vector<std::string>{"tpm2_evictcontrol", "-C", "o", "-c", "/w/d", "0x81000000"}));
  EXPECT_FALSE(tpmEvictControlCommand("/w/d", "0x81000000", "").stdinData);
}

TEST(PrivateWorkDir, IsPrivateAndRemovedWithEverythingInIt) {
  TempRoot tempBase("orvella-workdir-test");
  const std::string& base = tempBase.path();
  const mode_t oldMask = ::umask(0);  // the mode must not depend on a permissive umask
  std::string path;
  {
    auto dir = PrivateWorkDir::create(base);
    ::umask(oldMask);
    ASSERT_TRUE(dir) << dir.error().text();
    path = dir->path();
    EXPECT_EQ(path.rfind(std::string(base) + "/orvella-enroll-", 0), 0u) << path;
    EXPECT_EQ(modeOf(path), 0700u);
    ASSERT_TRUE(writeFileAtomic(dir->file("device.key"), "secret", 0600));
    ASSERT_TRUE(makeDirs(dir->file("sub")));
    ASSERT_TRUE(writeFileAtomic(dir->file("sub/x"), "x", 0600));

    auto second = PrivateWorkDir::create(base);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), path);
  }
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(namesIn(base).empty());

  auto missing = PrivateWorkDir::create(std::string(base) + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("mkdtemp " + std::string(base) + "/nope/orvella-enroll-", 0), 0u)
      << missing.error().text();
}

// ---------------------------------------------------------------------------------------------
// The checks on a renewal answer, with certificates made by the real openssl.

namespace {
void openssl(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.output = ProcessOptions::Output::Discard;
  auto r = runProcess(o, Context::background());
  ASSERT_FALSE(r.error) << args[0] << ": " << r.error->text();
}
}  // namespace

TEST(RenewalAnswerChecks, AcceptOnlyANewCertificateForThisKeyDeviceAndCA) {
  TempRoot dir("orvella-renew-check");
  const std::string d = dir.path();
  for (const char* ca : {"ca1", "ca2"})
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + ca + ".key", "-out",
             d + "/" + ca + ".crt", "-days", "30", "-subj", std::string("/CN=") + ca});
  for (const char* key : {"k", "k2"}) openssl({"genrsa", "-out", d + "/" + key + ".key", "2048"});
  auto csr = [&](const std::string& key, const std::string& cn, const std::string& out) {
    openssl({"req", "-new", "-key", d + "/" + key + ".key", "-subj", "/CN=" + cn + "/O=Orvella/C=DE", "-out",
             d + "/" + out});
  };
  csr("k", "pi-1", "k.csr");
  csr("k2", "pi-1", "k2.csr");
  csr("k", "pi-2", "k-pi2.csr");
  int serial = 1;
  auto issue = [&](const std::string& csrName, const std::string& ca, int days) {
    const std::string out = d + "/cert" + std::to_string(serial) + ".crt";
    openssl({"x509", "-req", "-in", d + "/" + csrName, "-CA", d + "/" + ca + ".crt", "-CAkey", d + "/" + ca + ".key",
             "-set_serial", std::to_string(serial++), "-days", std::to_string(days), "-out", out});
    return readFile(out).value_or("");
  };
  const std::string current = issue("k.csr", "ca1", 5);
  const std::string ca1 = readFile(d + "/ca1.crt").value_or("");
  const std::string csrText = readFile(d + "/k.csr").value_or("");
  struct Case {
    const char* name;
    std::string cert;
    std::string ca;
    std::string wantError;  // empty: accepted
    RenewalAnswer want = RenewalAnswer::Accepted;
  } cases[] = {
      {"new certificate", issue("k.csr", "ca1", 10), ca1, ""},
      {"CA file with two certificates", issue("k.csr", "ca2", 10), readFile(d + "/ca1.crt").value_or("") + readFile(d + "/ca2.crt").value_or(""), ""},
      {"the current certificate", current, ca1, "", RenewalAnswer::CurrentCertificate},
      {"another key", issue("k2.csr", "ca1", 10), ca1, "renewed certificate does not match the key"},
      {"another device", issue("k-pi2.csr", "ca1", 10), ca1, "renewed certificate names another device (CN=pi-2)"},
      {"not from the returned CA", issue("k.csr", "ca2", 10), ca1,
       "renewed certificate does not chain to the returned CA: unable to get local issuer certificate"},
      {"no CA", issue("k.csr", "ca1", 10), "", "renewal answer holds no CA certificate"},
      {"ends earlier", issue("k.csr", "ca1", 3), ca1, "renewed certificate does not end later than the current one"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca1,
       "renewed certificate unreadable"},
  };
  for (const auto& c : cases) {
    auto r = checkRenewedCertificate({c.cert, c.ca}, csrText, current, "pi-1");
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().substr(0, c.wantError.size()), c.wantError) << c.name << ": " << r.error().text();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The sign-csr stand-in (tests/unit/csr_server.py) for the whole suite.

class CSRServer {
 public:
  static void start() {
    HelperServer::Options opts;
    opts.argv = {"/usr/bin/python3", ORVELLA_SOURCE_DIR "/tests/unit/csr_server.py"};
    opts.announcedLines = 2;  // the port, then the CA certificate's path
    auto started = HelperServer::start(std::move(opts));
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }
  static void stop() { server_.reset(); }
  static std::string address() { return "127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  static std::string url(const std::string& path) { return "http://" + address() + path; }
  // Where the stand-in keeps its CA certificate: the second line it announces.
  static std::string caPath() { return server_ ? server_->announced().at(1) : ""; }

  static void script(const ordered_json& s) { control("/_script", encodeJSON(s)); }
  static void clear() { control("/_clear", "{}"); }
  static ordered_json requests() {
    HttpRequest req;
    req.url = url("/_requests");
    auto resp = httpDo(req, Context::withTimeout(Context::background(), 10s));
    EXPECT_TRUE(resp && resp->status == 200);
    return resp ? parseJSON(resp->body).value_or(ordered_json::array()) : ordered_json::array();
  }

 private:
  static void control(const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url(path);
    req.body = body;
    auto resp = httpDo(req, Context::withTimeout(Context::background(), 10s));
    ASSERT_TRUE(resp && resp->status == 200) << path;
  }
  static inline std::unique_ptr<HelperServer> server_;
};

class SignCSRExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CSRServer::start(); }
  static void TearDownTestSuite() { CSRServer::stop(); }
  void SetUp() override {
    CSRServer::script({{"mode", "sign"}});
    CSRServer::clear();
  }
};

TEST_F(SignCSRExchange, PostsTheCSRAsJSONAndReturnsBothCertificates) {
  TempRoot dir("orvella-csr");
  const std::string csr = makeCSR(dir.path());
  ASSERT_FALSE(csr.empty());

  auto r = exchangeSignCSR(signCSREndpoint(CSRServer::address()), csr, "pi-1", Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->caCertificate, readFile(CSRServer::caPath()).value_or("?"));
  ASSERT_TRUE(writeFileAtomic(dir / "c.crt", r->certificate, 0644));
  EXPECT_EQ(opensslPrint("x509", "-modulus", dir / "c.crt"), opensslPrint("req", "-modulus", dir / "r.csr"));

  auto reqs = CSRServer::requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("Content-Type", ""), "application/json");
  auto body = parseJSON(reqs[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["csr"], csr);
  EXPECT_EQ((*body)["deviceId"], "pi-1");
  EXPECT_TRUE((*body)["validityDays"].is_number_integer());
  EXPECT_EQ((*body)["validityDays"], 365);
}

TEST_F(SignCSRExchange, TransportFailuresAndRefusals) {
  const std::string endpoint = signCSREndpoint(CSRServer::address());

  CSRServer::script({{"mode", "raw"}, {"status", 500}, {"body", "signer offline"}});
  auto refused = exchangeSignCSR(endpoint, "csr", "pi-1", Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CSR request failed: signer offline");

  CSRServer::script({{"mode", "hang"}, {"seconds", 3}});
  const auto started = std::chrono::steady_clock::now();
  auto slow = exchangeSignCSR(endpoint, "csr", "pi-1", Context::background(), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(slow.error().text(), "failed to send CSR request: Post \"" + endpoint +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Port 1 on loopback: nobody listens.
  auto nobody = exchangeSignCSR("http://127.0.0.1:1/certificates/sign-csr", "csr", "pi-1", Context::background());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(),
            "failed to send CSR request: Post \"http://127.0.0.1:1/certificates/sign-csr\": "
            "dial tcp 127.0.0.1:1: connect: connection refused");

  auto malformed = exchangeSignCSR("http://gw 1/certificates/sign-csr", "csr", "pi-1", Context::background());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "failed to create request");
}

// ---------------------------------------------------------------------------------------------
// Enrollment through the Agent, with a Paths layout below a temporary root.

class EnrollmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::umask(022);  // the modes checked below are the ones asked for, under the usual umask
    CSRServer::start();
  }
  static void TearDownTestSuite() { CSRServer::stop(); }

  void SetUp() override {
    ASSERT_TRUE(makeDirs(paths_.tmpDir));
    ASSERT_TRUE(log_.ok());
    CSRServer::script({{"mode", "sign"}});
    CSRServer::clear();
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "agent log:\n%s", log_.text().c_str());
  }

  std::unique_ptr<Agent> makeAgent(std::optional<bool> tpm, std::string ownerAuth = kDefaultTPMOwnerAuth) {
    Config cfg;
    cfg.DeviceID = kDeviceID;
    cfg.GatewayURL = CSRServer::address();
    // Paths elsewhere that enrollment must replace with the gateway directory.
    cfg.CertFile = root_ + "/old/device.crt";
    cfg.KeyFile = root_ + "/old/device.key";
    cfg.CAFile = root_ + "/old/ca.crt";
    cfg.TPM = tpm;
    cfg.TPMOwnerAuth = std::move(ownerAuth);
    return std::make_unique<Agent>(cfg, paths_, Context::background(), "");
  }

  std::string gatewayDir() const { return certsDirForGateway(CSRServer::address(), paths_.certsBaseDir); }
  std::string certPath() const { return gatewayDir() + "/device.crt"; }
  std::string keyPath() const { return gatewayDir() + "/device.key"; }
  std::string caPath() const { return gatewayDir() + "/ca.crt"; }

  // The log lines written so far, without their date and time.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::string text = log_.text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return lines;
  }
  bool logged(std::string_view line) const {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Every enrollment leaves the shared temporary directory as it found it.
  void expectNoTemporaryFiles() const { EXPECT_TRUE(namesIn(paths_.tmpDir).empty()) << paths_.tmpDir; }

  void expectStandardPaths(const Agent& agent) const {
    auto cfg = agent.configStore().config();
    EXPECT_EQ(cfg->CertFile, certPath());
    EXPECT_EQ(cfg->KeyFile, keyPath());
    EXPECT_EQ(cfg->CAFile, caPath());
  }

  // Three files with the store's modes, the certificate issued by the stand-in's CA.
  void expectIdentityFiles() const {
    EXPECT_EQ(modeOf(gatewayDir()), 0755u);
    EXPECT_EQ(modeOf(certPath()), 0644u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(modeOf(caPath()), 0644u);
    EXPECT_EQ(readFile(caPath()).value_or(""), readFile(CSRServer::caPath()).value_or("?"));
    EXPECT_NE(opensslPrint("x509", "-subject", certPath()).find("CN = pi-00000000c0ffee42, O = Orvella, C = DE"),
              std::string::npos);
  }

  TempRoot tempRoot_{"orvella-enroll-test"};
  std::string root_ = tempRoot_.path();
  Paths paths_ = Paths::under(root_);
  LogCapture log_{root_ + "/agent.log"};
};

TEST_F(EnrollmentTest, TPMSwitchedOffEnrolsWithASoftwareKey) {
  auto agent = makeAgent(false);
  auto st = agent->identity().requestCertificate();
  ASSERT_TRUE(st) << st.error().text();

  expectStandardPaths(*agent);
  expectIdentityFiles();
  EXPECT_TRUE(hasCertificates(*agent->configStore().config()));
  EXPECT_EQ(opensslPrint("rsa", "-modulus", keyPath()), opensslPrint("x509", "-modulus", certPath()));
  expectNoTemporaryFiles();

  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  // The working directory's name is random; take it from the key line.
  const std::string keyLinePrefix = "🔐 Erstelle Private Key: ";
  ASSERT_EQ(lines[2].rfind(keyLinePrefix, 0), 0u) << lines[2];
  const std::string tmpKey = lines[2].substr(keyLinePrefix.size());
  EXPECT_EQ(tmpKey.rfind(paths_.tmpDir + "/orvella-enroll-", 0), 0u) << tmpKey;
  auto reqs = CSRServer::requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = parseJSON(reqs[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["deviceId"], kDeviceID);
  const std::string csrSize = std::to_string((*body)["csr"].get<std::string>().size());
  const std::string keySize = std::to_string(readFile(keyPath()).value_or("").size());
  const std::vector<std::string> expected = {
      "🔄 TPM deaktiviert - erstelle Zertifikat ohne TPM...",
      "🔄 Fallback: Erstelle Key mit OpenSSL (nicht im TPM)",
      "🔐 Erstelle Private Key: " + tmpKey,
      "✅ Private Key erstellt",
      "📝 Erstelle CSR mit Key: " + tmpKey,
      "🔍 Validiere CSR-Key-Paarung...",
      "✅ CSR wurde korrekt mit dem Key erstellt",
      "📄 CSR erstellt (Größe: " + csrSize + " bytes)",
      "📤 Sende CSR an Backend...",
      "💾 Speichere Zertifikate...",
      "📝 Schreibe Key nach: " + keyPath() + " (Größe: " + keySize + " bytes)",
      "✅ Key erfolgreich geschrieben und verifiziert",
      "🔍 Validiere Zertifikat-CSR-Paarung...",
      "✅ Zertifikat passt zum CSR",
      "🔍 Validiere Key-Zertifikat-Paarung...",
      "✅ Key und Zertifikat passen zusammen",
      "✅ Zertifikate erfolgreich angefordert und gespeichert (Fallback-Modus)",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(EnrollmentTest, SoftwareKeyCertificateOfAnotherKeyIsRefused) {
  CSRServer::script({{"mode", "other-key"}});
  auto agent = makeAgent(false);
  auto st = agent->identity().requestCertificate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kLongMismatchError);
  for (const char* line : {"❌ Zertifikat passt nicht zum gesendeten CSR!",
                           "   Das Backend hat möglicherweise ein altes Zertifikat zurückgegeben.",
                           "   Lösung: Lösche das alte Zertifikat im Backend oder registriere das Gerät neu."})
    EXPECT_TRUE(logged(line)) << line;
  // The new key has replaced the old one by then; certificate and CA are not written.
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_NE(opensslPrint("rsa", "-modulus", keyPath()), "");
  EXPECT_FALSE(fileExists(certPath()));
  EXPECT_FALSE(fileExists(caPath()));
  expectNoTemporaryFiles();
}

TEST_F(EnrollmentTest, BackendRefusalsWriteNothing) {
  struct Case {
    ordered_json script;
    const char* error;
  };
  const Case cases[] = {
      {{{"mode", "raw"}, {"status", 500}, {"body", "database down"}}, "CSR request failed: database down"},
      {{{"mode", "raw"}, {"status", 200}, {"body", R"({"success":false,"error":"device not approved"})"}},
       "CSR signing failed: device not approved"},
      {{{"mode", "raw"}, {"status", 200}, {"body", R"({"success":"true","certificate":"x","caCertificate":"y"})"}},
       "CSR signing failed: <nil>"},
      {{{"mode", "raw"}, {"status", 200}, {"body", R"({"success":true,"caCertificate":"y"})"}},
       "invalid response: missing certificate"},
  };
  for (bool tpm : {false, true}) {
    for (const auto& c : cases) {
      CSRServer::script(c.script);
      // With the TPM switched on but unreachable, the software key takes over and meets the
      // same answers.
      ::setenv("TPM2TOOLS_TCTI", "swtpm:host=127.0.0.1,port=1", 1);
      auto st = makeAgent(tpm)->identity().requestCertificate();
      ::unsetenv("TPM2TOOLS_TCTI");
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(namesIn(gatewayDir()).empty()) << c.error;
      expectNoTemporaryFiles();
    }
  }
}

// Renewal with the software key: the key stays, certificate and CA are replaced; an answer for
// another key or the certificate in use changes nothing.
TEST_F(EnrollmentTest, RenewalKeepsTheKeyAndReplacesTheCertificate) {
  auto agent = makeAgent(false);
  ASSERT_TRUE(agent->identity().requestCertificate());
  const std::string key = readFile(keyPath()).value_or("");
  const std::string first = readFile(certPath()).value_or("");
  // The stand-in signs for two days from now: one second later the new certificate ends later.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(log_.clear());
  auto r = agent->identity().renewCertificate();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, RenewalAnswer::Accepted);
  const std::string renewed = readFile(certPath()).value_or("");
  EXPECT_NE(renewed, first);
  EXPECT_EQ(readFile(keyPath()).value_or(""), key);
  EXPECT_TRUE(hasCertificates(*agent->configStore().config()));
  expectIdentityFiles();
  EXPECT_EQ(namesIn(gatewayDir()).size(), 3u);
  expectNoTemporaryFiles();
  EXPECT_TRUE(logged("✅ Zertifikat erneuert und gespeichert"));
  auto reqs = CSRServer::requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = parseJSON(reqs[1]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["deviceId"], kDeviceID);

  CSRServer::script({{"mode", "other-key"}});
  auto other = agent->identity().renewCertificate();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "renewed certificate does not match the key");

  const std::string ca = readFile(caPath()).value_or("");
  CSRServer::script({{"mode", "raw"},
                     {"status", 200},
                     {"body", encodeJSON(ordered_json{{"success", true}, {"certificate", renewed}, {"caCertificate", ca}})}});
  auto same = agent->identity().renewCertificate();
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, RenewalAnswer::CurrentCertificate);
  EXPECT_EQ(readFile(certPath()).value_or(""), renewed);
  EXPECT_EQ(readFile(keyPath()).value_or(""), key);
  EXPECT_EQ(readFile(caPath()).value_or(""), ca);
}

TEST_F(EnrollmentTest, AnExistingKeyFileKeepsItsMode) {
  ASSERT_TRUE(makeDirs(gatewayDir()));
  ASSERT_TRUE(writeFileAtomic(keyPath(), "old key", 0640));
  ASSERT_EQ(::chmod(keyPath().c_str(), 0640), 0);
  auto st = makeAgent(false)->identity().requestCertificate();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(keyPath()), 0640u);
  EXPECT_EQ(opensslPrint("rsa", "-modulus", keyPath()), opensslPrint("x509", "-modulus", certPath()));
}

TEST_F(EnrollmentTest, UnusableCertsDirectory) {
  // The base directory is a file, so the gateway directory cannot be made.
  ASSERT_TRUE(makeDirs(root_ + "/etc/orvella"));
  ASSERT_TRUE(writeFileAtomic(paths_.certsBaseDir, "not a directory", 0644));
  const std::string dir = gatewayDir();
  const std::string cause = "mkdir " + paths_.certsBaseDir + ": not a directory";

  auto soft = makeAgent(false)->identity().requestCertificate();
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().text(), "failed to create certs directory " + dir + ": " + cause);

  auto tpm = makeAgent(std::nullopt)->identity().requestCertificate();
  ASSERT_FALSE(tpm);
  EXPECT_EQ(tpm.error().text(), "failed to create certs directory: " + cause + " (Hinweis: Führe 'sudo mkdir -p " +
                                    dir + " && sudo chown orvella-admin:orvella-admin " + dir + "' aus)");
  ASSERT_NE(tpm.error().cause(), nullptr);
  EXPECT_EQ(tpm.error().cause()->text(), cause);
  EXPECT_TRUE(CSRServer::requests().empty());
}

TEST_F(EnrollmentTest, NoTPMFallsBackToASoftwareKey) {
  // The tools are there, but nothing answers at the TPM's address.
  if (!orvella::testing::haveProgram("tpm2_createprimary")) GTEST_SKIP() << "tpm2-tools are not installed";
  ::setenv("TPM2TOOLS_TCTI", "swtpm:host=127.0.0.1,port=1", 1);
  auto st = makeAgent(std::nullopt)->identity().requestCertificate();
  ::unsetenv("TPM2TOOLS_TCTI");
  ASSERT_TRUE(st) << st.error().text();
  auto lines = logLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"🔄 Starte automatische Zertifikatsanfrage mit TPM...", "🔐 Erstelle TPM-Key...",
                                      "⚠️  TPM2-Tools nicht verfügbar oder TPM nicht erreichbar: exit status 1",
                                      "⚠️  Fallback: Erstelle Key mit OpenSSL (nicht im TPM)",
                                      "🔄 Fallback: Erstelle Key mit OpenSSL (nicht im TPM)"}));
  EXPECT_EQ(lines.back(), "✅ Zertifikate erfolgreich angefordert und gespeichert (Fallback-Modus)");
  EXPECT_NE(readFile(keyPath()).value_or("").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(opensslPrint("rsa", "-modulus", keyPath()), opensslPrint("x509", "-modulus", certPath()));
  expectNoTemporaryFiles();
}

// ---------------------------------------------------------------------------------------------
// Enrollment with a real software TPM behind the access broker, as on a device with tpm2-abrmd.

class AccessBroker {
 public:
  // A private session bus and tpm2-abrmd on it in front of the TPM at tcti. The tools and the
  // OpenSSL provider reach it through "tabrmd:bus_type=session" and DBUS_SESSION_BUS_ADDRESS.
  static Result<std::unique_ptr<AccessBroker>> start(const std::string& dir, const std::string& tcti) {
    std::unique_ptr<AccessBroker> b(new AccessBroker);
    const std::string socket = dir + "/bus";
    HelperServer::Options busOpts;
    busOpts.argv = {"dbus-daemon", "--session", "--address=unix:path=" + socket, "--nofork", "--nopidfile"};
    busOpts.ready = [socket] { return fileExists(socket); };
    busOpts.limit = 5s;
    busOpts.quiet = true;
    auto bus = HelperServer::start(std::move(busOpts));
    if (!bus) return tl::unexpected(bus.error());
    b->bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    ::setenv("TPM2TOOLS_TCTI", kTCTI, 1);
    ::setenv("TPM2OPENSSL_TCTI", kTCTI, 1);

    HelperServer::Options brokerOpts;
    brokerOpts.argv = {"tpm2-abrmd", "--session", "--allow-root", "--flush-all", "--tcti=" + tcti};
    // Serving once a tool gets an answer from the TPM through it.
    brokerOpts.ready = [] {
      ProcessOptions probe;
      probe.argv = {"tpm2_getrandom", "--hex", "4"};
      probe.output = ProcessOptions::Output::Discard;
      return !runProcess(probe, Context::background()).error;
    };
    brokerOpts.limit = 10s;
    brokerOpts.quiet = true;
    auto broker = HelperServer::start(std::move(brokerOpts));
    if (!broker) return tl::unexpected(broker.error());
    b->broker_ = std::move(*broker);
    return b;
  }

  ~AccessBroker() {
    broker_.reset();
    bus_.reset();
    for (const char* v : {"TPM2TOOLS_TCTI", "TPM2OPENSSL_TCTI", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(v);
  }

  static constexpr const char* kTCTI = "tabrmd:bus_type=session";

 private:
  AccessBroker() = default;
  std::unique_ptr<HelperServer> bus_, broker_;
};

bool tpmHasKey(const char* handle) {
  ProcessOptions o;
  o.argv = {"tpm2_readpublic", "-c", handle};
  o.output = ProcessOptions::Output::Discard;
  return !runProcess(o, Context::background()).error;
}

class TPMEnrollmentTest : public EnrollmentTest {
 protected:
  void SetUp() override {
    EnrollmentTest::SetUp();
    if (auto missing = orvella::testing::softwareTPMMissing(); !missing.empty()) GTEST_SKIP() << missing;
    for (const char* p : {"tpm2-abrmd", "dbus-daemon", "tpm2_changeauth", "tpm2_readpublic"})
      if (!orvella::testing::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
    auto tpm = orvella::testing::SoftwareTPM::start();
    ASSERT_TRUE(tpm) << tpm.error().text();
    tpm_ = std::move(*tpm);
  }
  void TearDown() override {
    broker_.reset();
    tpm_.reset();
    ::unsetenv("OPENSSL_MODULES");
    EnrollmentTest::TearDown();
  }

  // Sets the owner authorization (before the broker holds the TPM's only connection).
  void setOwnerAuth(const std::string& auth) { ASSERT_TRUE(tpm_->tool({"tpm2_changeauth", "-c", "o", auth})); }
  void startBroker() {
    auto b = AccessBroker::start(root_, tpm_->tcti());
    ASSERT_TRUE(b) << b.error().text();
    broker_ = std::move(*b);
  }

  std::unique_ptr<orvella::testing::SoftwareTPM> tpm_;
  std::unique_ptr<AccessBroker> broker_;
};

TEST_F(TPMEnrollmentTest, CreatesPersistsAndReusesTheKey) {
  setOwnerAuth("plisk");
  startBroker();
  auto agent = makeAgent(std::nullopt);
  auto st = agent->identity().requestCertificate();
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_TRUE(tpmHasKey("0x81000000"));
  expectStandardPaths(*agent);
  expectIdentityFiles();
  EXPECT_EQ(readFile(keyPath()).value_or(""), "TPM_KEY_HANDLE=0x81000000\n");
  EXPECT_TRUE(hasCertificates(*agent->configStore().config()));
  expectNoTemporaryFiles();
  const std::vector<std::string> expected = {
      "🔄 Starte automatische Zertifikatsanfrage mit TPM...",
      "🔐 Erstelle TPM-Key...",
      "✅ TPM-Key erfolgreich erstellt",
      "📝 Erstelle Certificate Signing Request (CSR)...",
      "✅ CSR mit TPM2-Provider erstellt (OpenSSL 3.0+)",
      "📤 Sende CSR an Backend...",
      "🔍 Validiere Zertifikat-CSR-Paarung...",
      "✅ Zertifikat passt zum CSR",
      "💾 Speichere Zertifikate...",
      "✅ Zertifikate erfolgreich angefordert und gespeichert",
  };
  EXPECT_EQ(logLines(), expected);
  const std::string firstModulus = opensslPrint("x509", "-modulus", certPath());
  ASSERT_FALSE(firstModulus.empty());

  // The identity files are lost: the next run makes a new CSR for the same TPM key.
  for (const auto& f : {certPath(), keyPath(), caPath()}) ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_TRUE(log_.clear());
  st = makeAgent(true)->identity().requestCertificate();
  ASSERT_TRUE(st) << st.error().text();
  auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "✅ TPM-Key bereits vorhanden");
  EXPECT_FALSE(logged("🔐 Erstelle TPM-Key..."));
  EXPECT_EQ(opensslPrint("x509", "-modulus", certPath()), firstModulus);
  EXPECT_EQ(readFile(keyPath()).value_or(""), "TPM_KEY_HANDLE=0x81000000\n");
  EXPECT_EQ(CSRServer::requests().size(), 2u);
}

// Renewal with the TPM key: a CSR made inside the TPM again, the key reference untouched.
TEST_F(TPMEnrollmentTest, RenewalUsesTheTPMKeyAgain) {
  startBroker();  // no owner authorization
  auto agent = makeAgent(std::nullopt, "");
  ASSERT_TRUE(agent->identity().requestCertificate());
  const std::string modulus = opensslPrint("x509", "-modulus", certPath());
  const std::string first = readFile(certPath()).value_or("");
  std::this_thread::sleep_for(1100ms);
  auto r = agent->identity().renewCertificate();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, RenewalAnswer::Accepted);
  EXPECT_NE(readFile(certPath()).value_or(""), first);
  EXPECT_EQ(opensslPrint("x509", "-modulus", certPath()), modulus);
  EXPECT_EQ(readFile(keyPath()).value_or(""), "TPM_KEY_HANDLE=0x81000000\n");
  expectNoTemporaryFiles();
}

TEST_F(TPMEnrollmentTest, EmptyOwnerAuthIsLeftOut) {
  startBroker();  // a TPM whose owner hierarchy has no authorization
  auto st = makeAgent(std::nullopt, "")->identity().requestCertificate();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(tpmHasKey("0x81000000"));
  EXPECT_TRUE(logged("✅ TPM-Key erfolgreich erstellt"));
}

TEST_F(TPMEnrollmentTest, FallsBackToASoftwareKey) {
  struct Case {
    const char* name;
    const char* ownerAuth;
    std::vector<std::string> lines;  // logged in this order, before the software enrollment's own
    bool keyLeftInTPM;
  };
  const Case cases[] = {
      {"wrong owner authorization",
       "not-the-password",
       {"🔐 Erstelle TPM-Key...", "⚠️  TPM2-Tools nicht verfügbar oder TPM nicht erreichbar: exit status 1",
        "⚠️  Fallback: Erstelle Key mit OpenSSL (nicht im TPM)"},
       false},
      {"no OpenSSL TPM support",
       "plisk",
       {"✅ TPM-Key erfolgreich erstellt", "📝 Erstelle Certificate Signing Request (CSR)...",
        "🔄 Provider nicht verfügbar, versuche Engine-API...",
        "⚠️  TPM2-OpenSSL nicht verfügbar: weder Provider noch Engine verfügbar",
        "⚠️  Fallback: Erstelle Key mit OpenSSL (nicht im TPM)"},
       true},
  };
  setOwnerAuth("plisk");
  startBroker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noModules = root_ + "/no-modules";
    if (c.keyLeftInTPM) {
      ASSERT_TRUE(makeDirs(noModules));
      ::setenv("OPENSSL_MODULES", noModules.c_str(), 1);  // the tpm2 provider cannot be loaded
    }
    ASSERT_TRUE(log_.clear());
    auto st = makeAgent(std::nullopt, c.ownerAuth)->identity().requestCertificate();
    ::unsetenv("OPENSSL_MODULES");
    ASSERT_TRUE(st) << st.error().text();

    auto lines = logLines();
    std::size_t at = 0;
    for (const auto& want : c.lines) {
      auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
      ASSERT_NE(it, lines.end()) << want;
      at = static_cast<std::size_t>(it - lines.begin()) + 1;
    }
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], "🔄 Fallback: Erstelle Key mit OpenSSL (nicht im TPM)");
    EXPECT_EQ(lines.back(), "✅ Zertifikate erfolgreich angefordert und gespeichert (Fallback-Modus)");
    EXPECT_EQ(tpmHasKey("0x81000000"), c.keyLeftInTPM);
    EXPECT_EQ(opensslPrint("rsa", "-modulus", keyPath()), opensslPrint("x509", "-modulus", certPath()));
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    expectNoTemporaryFiles();
    for (const auto& f : {certPath(), keyPath(), caPath()}) ::unlink(f.c_str());
  }
}

TEST_F(TPMEnrollmentTest, CertificateOfAnotherKeyIsRefusedAndNothingWritten) {
  setOwnerAuth("plisk");
  startBroker();
  CSRServer::script({{"mode", "other-key"}});
  auto st = makeAgent(std::nullopt)->identity().requestCertificate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kLongMismatchError);
  EXPECT_TRUE(logged("❌ Zertifikat passt nicht zum gesendeten CSR!"));
  EXPECT_TRUE(namesIn(gatewayDir()).empty());
  EXPECT_TRUE(tpmHasKey("0x81000000"));
  expectNoTemporaryFiles();
}

}  // namespace
