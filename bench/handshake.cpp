// Client handshake time with the device identity in a PEM key and in a TPM key (software TPM),
// TLS 1.2 and TLS 1.3, against a loopback server that requires the client certificate.
// Prints the median and the slowest run per case, for full handshakes and for reconnections that
// resume the session kept from the handshake before.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../tests/unit/swtpm_fixture.hpp"
#include "support/log.hpp"
#include "support/tls_sessions.hpp"
#include "tls_config.hpp"

using namespace orvella;
using namespace orvella::testing;

namespace {

constexpr int kRuns = 20;
constexpr uint32_t kHandle = 0x81000000;

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct Timing {
  double medianMs = 0, maxMs = 0;
  std::string error;
};

// resumed: the server resumes sessions, and every timed handshake must resume the session kept
// from the one before (the first, untimed one is a full handshake).
Timing measure(const TLSConfig& cfg, const TestPKI& pki, X509* serverCert, int version, bool resumed = false) {
  ServerSetup setup;
  setup.cert = serverCert;
  setup.key = pki.serverKey.get();
  setup.clientCA = pki.ca.get();
  setup.version = version;
  setup.resumption = resumed;
  tls_sessions::dropAll();
  LoopbackTLSServer server(setup);
  if (resumed) {
    auto st = handshakeWith(cfg, server.port());
    auto rec = server.next();
    if (!st || !rec || !rec->ok) return {0, 0, "first handshake failed"};
  }
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto st = handshakeWith(cfg, server.port());
    auto end = std::chrono::steady_clock::now();
    auto rec = server.next();
    if (!st) return {0, 0, st.error().text()};
    if (!rec || !rec->ok) return {0, 0, rec ? rec->error : "server saw no handshake"};
    if (rec->resumed != resumed) return {0, 0, resumed ? "not resumed" : "resumed unexpectedly"};
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), ""};
}

void printRow(const char* key, const Timing& t12, const Timing& t13) {
  auto cell = [](const Timing& t) {
    return t.error.empty() ? fmt::format("{:8.2f} ms (max {:7.2f})", t.medianMs, t.maxMs) : "failed: " + t.error;
  };
  std::printf("%-14s %-30s %-30s\n", key, cell(t12).c_str(), cell(t13).c_str());
}

}  // namespace

int main() {
  // Keep the configuration's own log lines out of the figures.
  setLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  char tmpl[] = "/tmp/orvella-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  TestPKI pki;
  X509Ptr serverCert = pki.issueServerCert(serverProfile("gw.test", {"gw.test"}, {"127.0.0.1"}));
  Config cfg;
  cfg.CertFile = dir / "device.crt";
  cfg.KeyFile = dir / "device.key";
  cfg.CAFile = dir / "ca.crt";
  writeFile(cfg.CAFile, toPEM(pki.ca.get()));
  writeFile(cfg.CertFile, toPEM(pki.clientCert.get()));
  writeFile(cfg.KeyFile, toPEM(pki.clientKey.get()));

  std::printf("client handshake on loopback, RSA-2048 client key, %d runs each: median (slowest)\n", kRuns);
  std::printf("%-14s %-30s %-30s\n", "key", "TLS 1.2", "TLS 1.3");
  auto pem = loadTLSConfig(cfg, "127.0.0.1", true);
  if (!pem) {
    std::printf("PEM configuration failed: %s\n", pem.error().text().c_str());
    return 1;
  }
  printRow("PEM", measure(**pem, pki, serverCert.get(), TLS1_2_VERSION),
           measure(**pem, pki, serverCert.get(), TLS1_3_VERSION));
  printRow("PEM resumed", measure(**pem, pki, serverCert.get(), TLS1_2_VERSION, true),
           measure(**pem, pki, serverCert.get(), TLS1_3_VERSION, true));

  if (std::string missing = softwareTPMMissing(); !missing.empty()) {
    std::printf("%-14s not measured: %s\n", "TPM (swtpm)", missing.c_str());
  } else {
    auto tpm = SoftwareTPM::start();
    if (!tpm) {
      std::printf("swtpm: %s\n", tpm.error().text().c_str());
      return 1;
    }
    if (auto st = (*tpm)->createPersistentKey(kHandle, "rsa2048"); !st) {
      std::printf("TPM key: %s\n", st.error().text().c_str());
      return 1;
    }
    auto signer = tpmcrypto::LoadTPMSignerWithTPM(tpmcrypto::realTPM(), (*tpm)->tcti(), kHandle);
    auto pub = signer ? makeRSAPublicKey(signer->Public().N, signer->Public().E) : tl::unexpected(signer.error());
    if (!pub) {
      std::printf("TPM key: %s\n", pub.error().text().c_str());
      return 1;
    }
    writeFile(cfg.CertFile, toPEM(pki.issueClientCert(pub->get()).get()));
    writeFile(cfg.KeyFile, "TPM_KEY_HANDLE=0x81000000\n");
    auto withTPM = loadTLSConfig(cfg, "127.0.0.1", true, tpmcrypto::realTPM(), (*tpm)->tcti());
    if (!withTPM) {
      std::printf("TPM configuration failed: %s\n", withTPM.error().text().c_str());
      return 1;
    }
    printRow("TPM (swtpm)", measure(**withTPM, pki, serverCert.get(), TLS1_2_VERSION),
             measure(**withTPM, pki, serverCert.get(), TLS1_3_VERSION));
    printRow("TPM resumed", measure(**withTPM, pki, serverCert.get(), TLS1_2_VERSION, true),
             measure(**withTPM, pki, serverCert.get(), TLS1_3_VERSION, true));

    std::vector<double> ms;
    std::vector<uint8_t> digest(32, 0x5A);
    for (int i = 0; i < kRuns; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto sig = signer->Sign(digest, {.HashFunc = tpmcrypto::Hash::SHA256, .PSS = true});
      if (!sig) {
        std::printf("TPM sign: %s\n", sig.error().text().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("TPM signature alone (open, TPM2_Sign, close): median %.2f ms (max %.2f)\n", ms[ms.size() / 2],
                ms.back());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
