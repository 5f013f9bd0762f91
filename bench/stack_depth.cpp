// Deepest stack the agent's heaviest paths over outside input use, each run on a task started like
// every other (startTask, kTaskStackBytes): decoding, re-encoding and printing JSON at the nesting
// limit, refusing input beyond it, and TLS client handshakes.
//
// Method: the task paints the unused part of its stack with a pattern, runs the work, and finds
// the lowest word that no longer holds the pattern. Figures count from the top of the thread's
// stack, so they include what the C library keeps there (thread descriptor, static TLS) and the
// launcher's own frames. A frame that reserves a buffer it never writes to the bottom can hide a
// little depth; the figures are what was touched.
#include <fcntl.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "../tests/unit/swtpm_fixture.hpp"
#include "commands.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "support/valuetext.hpp"
#include "tls_config.hpp"
#include "envelope.hpp"

using namespace orvella;
using namespace orvella::testing;

namespace {

constexpr std::uint64_t kPaint = 0x5AA5C33C0FF0E11EULL;
// Left unpainted below the painting frame: room for the frames of the calls that follow it.
constexpr std::size_t kMargin = 2048;

struct Figure {
  std::size_t usedBytes = 0;
  std::size_t stackBytes = 0;
  std::string error;  // the work failed (its figure is still shown)
};

__attribute__((noinline)) void paintBelowHere(std::uint64_t* low) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  auto* high = reinterpret_cast<std::uint64_t*>(here - kMargin);
  for (volatile std::uint64_t* p = low; p < high; ++p) *p = kPaint;
}

__attribute__((noinline)) std::string runWork(const std::function<std::string()>& work) { return work(); }

// work returns "" on success, else what went wrong.
Figure measure(const std::function<std::string()>& work) {
  std::promise<Figure> result;
  Status started = startTask("stack-probe", [&] {
    Figure f;
    pthread_attr_t attr;
    void* addr = nullptr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
      f.error = "pthread_getattr_np failed";
      result.set_value(f);
      return;
    }
    pthread_attr_getstack(&attr, &addr, &f.stackBytes);
    pthread_attr_destroy(&attr);
    auto* low = static_cast<std::uint64_t*>(addr);
    paintBelowHere(low);
    f.error = runWork(work);
    const std::uint64_t* p = low;
    while (*p == kPaint) ++p;
    f.usedBytes = static_cast<std::size_t>(static_cast<char*>(addr) + f.stackBytes - reinterpret_cast<const char*>(p));
    result.set_value(f);
  });
  if (!started) return {0, 0, started.error().text()};
  return result.get_future().get();
}

void print(const std::string& what, const Figure& f) {
  std::printf("%-62s %7.1f KiB", what.c_str(), static_cast<double>(f.usedBytes) / 1024.0);
  if (!f.error.empty()) std::printf("   (work failed: %s)", f.error.c_str());
  std::printf("\n");
}

std::string frameWithData(const std::string& data) {
  return R"({"type":"command","timestamp":"2026-12-15T14:03:07+01:00","messageId":"m1","data":)" + data + "}\n";
}

// The message loop's way with a "command": the envelope, then its data as a Command.
std::string commandPath(const std::string& frame) {
  auto msg = decodeMessage(frame);
  if (!msg) return "decodeMessage: " + msg.error().text();
  auto cmd = decodeCommand(msg->Data);
  if (!cmd) return "decodeCommand: " + cmd.error().text();
  return "";
}

// The "update_config" handler's way with its data: decode, convert to a map, print it for the log.
std::string updateConfigPath(const std::string& data) {
  auto parsed = parseJSON(data);
  if (!parsed) return parsed.error().text();
  const json payload = json::parse(parsed->dump());
  return goJSONValue(payload).empty() ? "empty text" : "";
}

template <class J>
std::string everyRecursion(const J& value) {
  const J copy = value;
  if (!(copy == value)) return "copy differs";
  if (encodeJSON(value).empty() || encodeJSONIndent(value).empty() || value.dump().empty() ||
      goJSONValue(value).empty())
    return "empty text";
  return "";
}

template <class T>
std::string problem(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

std::string nonEmpty(const std::string& text) { return text.empty() ? "empty text" : ""; }

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void measureHandshakes() {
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

  auto handshake = [&](const std::shared_ptr<const TLSConfig>& tls, int version) -> std::string {
    ServerSetup setup;
    setup.cert = serverCert.get();
    setup.key = pki.serverKey.get();
    setup.clientCA = pki.ca.get();
    setup.version = version;
    LoopbackTLSServer server(setup);
    std::string problem;
    Figure f = measure([&]() -> std::string {
      // Loading the configuration (keys, chain, trust) is part of what a task does before it dials.
      auto st = handshakeWith(*tls, server.port());
      return st ? "" : st.error().text();
    });
    auto rec = server.next();
    if (f.error.empty() && (!rec || !rec->ok)) f.error = rec ? rec->error : "server saw no handshake";
    return fmt::format("{:7.1f} KiB{}", static_cast<double>(f.usedBytes) / 1024.0,
                       f.error.empty() ? "" : "   (work failed: " + f.error + ")");
  };
  auto row = [&](const char* key, const std::shared_ptr<const TLSConfig>& tls) {
    std::printf("%-62s %s\n", fmt::format("TLS 1.2 client handshake, {} key", key).c_str(),
                handshake(tls, TLS1_2_VERSION).c_str());
    std::printf("%-62s %s\n", fmt::format("TLS 1.3 client handshake, {} key", key).c_str(),
                handshake(tls, TLS1_3_VERSION).c_str());
  };

  auto pem = loadTLSConfig(cfg, "127.0.0.1", true);
  if (!pem) {
    std::printf("TLS: PEM configuration failed: %s\n", pem.error().text().c_str());
  } else {
    row("RSA-2048 PEM", *pem);
  }

  if (std::string missing = softwareTPMMissing(); !missing.empty()) {
    std::printf("TLS with a TPM key: not measured: %s\n", missing.c_str());
  } else if (auto tpm = SoftwareTPM::start(); !tpm) {
    std::printf("TLS with a TPM key: swtpm: %s\n", tpm.error().text().c_str());
  } else if (auto st = (*tpm)->createPersistentKey(0x81000000, "rsa2048"); !st) {
    std::printf("TLS with a TPM key: %s\n", st.error().text().c_str());
  } else {
    auto signer = tpmcrypto::LoadTPMSignerWithTPM(tpmcrypto::realTPM(), (*tpm)->tcti(), 0x81000000);
    auto pub = signer ? makeRSAPublicKey(signer->Public().N, signer->Public().E) : tl::unexpected(signer.error());
    if (!pub) {
      std::printf("TLS with a TPM key: %s\n", pub.error().text().c_str());
    } else {
      writeFile(cfg.CertFile, toPEM(pki.issueClientCert(pub->get()).get()));
      writeFile(cfg.KeyFile, "TPM_KEY_HANDLE=0x81000000\n");
      auto withTPM = loadTLSConfig(cfg, "127.0.0.1", true, tpmcrypto::realTPM(), (*tpm)->tcti());
      if (!withTPM) {
        std::printf("TLS with a TPM key: configuration failed: %s\n", withTPM.error().text().c_str());
      } else {
        row("TPM (swtpm)", *withTPM);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  // Keep the agent's own log lines out of the table.
  setLogDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const std::size_t limit = kMaxJSONDepth;

  const Figure idle = measure([] { return std::string(); });
  std::printf("stack touched on a task of %zu KiB (kTaskStackBytes %zu KiB), JSON nesting limit %zu\n",
              idle.stackBytes / 1024, kTaskStackBytes / 1024, limit);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("(sanitizer build: the stack is 8 times the reservation and frames are far larger)\n");
#endif
  print("task that does nothing (C library, launcher)", idle);

  // Inside an envelope "data" nests one level less than the limit.
  for (auto [what, data] : {std::pair{"arrays", nestedArrays(limit - 1)}, {"objects", nestedObjects(limit - 1)}}) {
    const std::string frame = frameWithData(data);
    print(fmt::format("decodeMessage, frame at the limit, data {}", what),
          measure([&] { return problem(decodeMessage(frame)); }));
  }
  const std::string commandFrame =
      frameWithData(R"({"commandId":"c1","type":"shell","payload":)" + nestedObjects(limit - 2) + "}");
  print("decodeMessage + decodeCommand, frame at the limit", measure([&] { return commandPath(commandFrame); }));
  for (auto [what, data] :
       {std::pair{"arrays", R"({"commandId":"c1","type":"shell","payload":{"k":)" + nestedArrays(limit - 2) + "}}"},
        {"objects", R"({"commandId":"c1","type":"shell","payload":)" + nestedObjects(limit - 1) + "}"}}) {
    print(fmt::format("decodeCommand, data at the limit, payload {}", what),
          measure([&] { return problem(decodeCommand(data)); }));
  }
  const std::string configData = nestedObjects(limit);
  print("update_config data at the limit: parse, convert, print",
        measure([&] { return updateConfigPath(configData); }));
  for (auto [what, data] : {std::pair{"arrays", nestedArrays(100000)}, {"objects", nestedObjects(100000)}}) {
    const std::string frame = frameWithData(data);
    print(fmt::format("decodeMessage, data {} 100000 deep (refused)", what), measure([&] {
            auto m = decodeMessage(frame);
            if (m) return std::string("accepted");
            return m.error().text() == "exceeded max depth" ? std::string() : m.error().text();
          }));
  }

  const ordered_json deepArrays = parseJSON(nestedArrays(limit)).value();
  const ordered_json deepObjects = parseJSON(nestedObjects(limit)).value();
  const json deepMap = json::parse(nestedObjects(limit));
  print("copy, compare, encodeJSON(Indent), dump, goJSONValue: arrays",
        measure([&] { return everyRecursion(deepArrays); }));
  print("copy, compare, encodeJSON(Indent), dump, goJSONValue: objects",
        measure([&] { return everyRecursion(deepObjects); }));
  print("copy, compare, encodeJSON(Indent), dump, goJSONValue: map", measure([&] { return everyRecursion(deepMap); }));
  print("  encodeJSON alone, objects at the limit", measure([&] { return nonEmpty(encodeJSON(deepObjects)); }));
  print("  dump alone, objects at the limit", measure([&] { return nonEmpty(deepObjects.dump()); }));
  print("  goJSONValue alone, map at the limit", measure([&] { return nonEmpty(goJSONValue(deepMap)); }));

  measureHandshakes();
  return 0;
}
