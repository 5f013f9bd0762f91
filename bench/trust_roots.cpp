// Memory a connection's trust store holds for the system roots, in three set-ups: the root found in
// the hashed directory, the root found only in the bundle file (the bundle is read only for it),
// and, for comparison, the whole bundle loaded as a store (how the roots were read before the
// lookup by subject). Each set-up verifies a root of the system bundle as a chain needs it and
// then keeps its store, as a connection does; prints the heap in use and the resident size each
// store adds. Run each set-up in a fresh process: bench_trust_roots [dir|bundle|whole]; without an
// argument it runs all three as child processes.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/tls.hpp"

using namespace orvella;

namespace {

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// The 70th root of the bundle: found in neither the first nor the last few entries.
X509* someRoot() {
  FILE* f = std::fopen(kBundle, "r");
  if (!f) return nullptr;
  X509* cert = nullptr;
  for (int i = 0; i < 70; ++i) {
    X509_free(cert);
    cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (!cert) break;
  }
  std::fclose(f);
  return cert;
}

int measure(const std::string& mode) {
  X509* root = someRoot();
  if (!root) {
    std::fprintf(stderr, "no root in %s\n", kBundle);
    return 1;
  }
  if (mode == "dir") {
    ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  } else {
    char empty[] = "/tmp/orvella-no-roots-XXXXXX";
    if (!::mkdtemp(empty)) return 1;
    ::setenv("SSL_CERT_DIR", empty, 1);
    ::setenv("SSL_CERT_FILE", kBundle, 1);
  }
  // Warm-up outside the figures: OpenSSL's own tables and the bundle index.
  {
    X509_STORE* warm = X509_STORE_new();
    (void)addSystemRoots(warm);
    X509_STORE_free(warm);
  }
  malloc_trim(0);
  const size_t heapBefore = heapInUse();
  const long rssBefore = residentKiB();

  X509_STORE* store = X509_STORE_new();
  bool okSetup = mode == "whole" ? X509_STORE_load_file(store, kBundle) == 1 : static_cast<bool>(addSystemRoots(store));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, root, nullptr);
  const bool verified = okSetup && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);

  const size_t heapAfter = heapInUse();
  const long rssAfter = residentKiB();
  std::printf("%-7s verified=%-3s store objects=%3d  heap held %7.1f KiB  resident +%5ld KiB\n", mode.c_str(),
              verified ? "yes" : "no", sk_X509_OBJECT_num(X509_STORE_get0_objects(store)),
              (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / 1024.0, rssAfter - rssBefore);
  std::fflush(stdout);
  X509_STORE_free(store);
  X509_free(root);
  return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return measure(argv[1]);
  int failures = 0;
  for (const char* mode : {"dir", "bundle", "whole"}) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(measure(mode));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
