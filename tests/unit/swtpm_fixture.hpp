#pragma once
// What the identity tests and the handshake benchmark share:
//   - SoftwareTPM: a real software TPM (swtpm) on a free loopback port, with tpm2-tools to
//     create persistent keys in it;
//   - a small test PKI built with OpenSSL (keys, CA-issued and self-signed certificates, PEM);
//   - LoopbackTLSServer: an OpenSSL server on 127.0.0.1 that requires a client certificate and
//     reports how each handshake went.
// Header-only and free of GoogleTest so the benchmark can use it too.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "support/error.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"
#include "test_util.hpp"

namespace orvella::testing {

// ---------------------------------------------------------------------------------------------
// Software TPM

inline bool haveProgram(const char* name) { return static_cast<bool>(lookPath(name)); }

// Why the TPM tests cannot run here, or empty when swtpm and tpm2-tools are present.
inline std::string softwareTPMMissing() {
  for (const char* p :
       {"swtpm", "tpm2_createprimary", "tpm2_create", "tpm2_load", "tpm2_evictcontrol", "tpm2_flushcontext"})
    if (!haveProgram(p)) return fmt::format("{} is not installed (packages swtpm, tpm2-tools)", p);
  return {};
}

// Two consecutive free TCP ports on 127.0.0.1 (swtpm takes the command port and the next one).
inline Result<int> freePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    const int a = bindLoopback(port);
    if (a < 0) continue;
    int next = port + 1;
    const int b = port < 65535 ? bindLoopback(next) : -1;
    ::close(a);
    if (b < 0) continue;
    ::close(b);
    return port;
  }
  return fail("no free port pair on 127.0.0.1");
}

class SoftwareTPM {
 public:
  // Starts swtpm with a fresh state directory. swtpm has three object slots and no resource
  // manager, so every tool run below is followed by flushing the transient objects it left.
  static Result<std::unique_ptr<SoftwareTPM>> start() {
    std::unique_ptr<SoftwareTPM> tpm(new SoftwareTPM);
    std::string lastError;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto port = freePortPair();
      if (!port) return tl::unexpected(port.error());
      HelperServer::Options opts;
      opts.argv = {"swtpm",
                   "socket",
                   "--tpm2",
                   "--flags",
                   "not-need-init,startup-clear",
                   "--server",
                   fmt::format("type=tcp,port={},bindaddr=127.0.0.1", *port),
                   "--ctrl",
                   fmt::format("type=tcp,port={},bindaddr=127.0.0.1", *port + 1),
                   "--tpmstate",
                   "dir=" + tpm->dir_.path()};
      opts.ready = [control = *port + 1] { return canConnect(control); };
      opts.limit = std::chrono::seconds(5);
      opts.quiet = true;
      auto server = HelperServer::start(std::move(opts));
      if (server) {
        tpm->port_ = *port;
        tpm->server_ = std::move(*server);
        return tpm;
      }
      lastError = server.error().text();
    }
    return fail("swtpm did not start: " + lastError);
  }

  // For ESYS, the TCTI loader and tpm2-tools alike.
  std::string tcti() const { return fmt::format("swtpm:host=127.0.0.1,port={}", port_); }
  const std::string& dir() const { return dir_.path(); }

  // Runs one tpm2-tools command against this TPM, then flushes what it left loaded.
  Status tool(std::vector<std::string> argv) const {
    if (auto st = runTool(std::move(argv)); !st) return st;
    return runTool({"tpm2_flushcontext", "-t"});
  }

  // Creates a key under a fresh owner primary and makes it persistent at handle.
  // alg: "rsa2048", "ecc256", ...; attributes: tpm2_create's -a (empty: the tool's default, a
  // signing and decrypting key that is not restricted).
  Status createPersistentKey(uint32_t handle, const std::string& alg, const std::string& attributes = "") const {
    std::string base = fmt::format("{}/k{:08x}", dir_.path(), handle);
    if (auto st = tool({"tpm2_createprimary", "-Q", "-C", "o", "-g", "sha256", "-G", "rsa", "-c", base + ".primary"});
        !st)
      return st;
    std::vector<std::string> create = {"tpm2_create", "-Q",          "-C", base + ".primary", "-G", alg,
                                       "-u",          base + ".pub", "-r", base + ".priv"};
    if (!attributes.empty()) create.insert(create.end(), {"-a", attributes});
    if (auto st = tool(create); !st) return st;
    if (auto st = tool({"tpm2_load", "-Q", "-C", base + ".primary", "-u", base + ".pub", "-r", base + ".priv", "-c",
                        base + ".ctx"});
        !st)
      return st;
    return tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", base + ".ctx", fmt::format("0x{:08x}", handle)});
  }

 private:
  SoftwareTPM() = default;

  Status runTool(std::vector<std::string> argv) const {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TPM2TOOLS_TCTI=" + tcti()};
    opts.output = ProcessOptions::Output::Combined;
    ProcessResult r = runProcess(opts, Context::withTimeout(Context::background(), std::chrono::seconds(30)));
    if (r.error) return fail(opts.argv.front() + ": " + r.out, *r.error);
    return ok();
  }

  TempRoot dir_{"orvella-swtpm"};
  int port_ = 0;
  std::unique_ptr<HelperServer> server_;  // ends before its state directory goes
};

// ---------------------------------------------------------------------------------------------
// Test PKI

inline EVPKeyPtr newRSAKey(unsigned bits = 2048) { return EVPKeyPtr(EVP_RSA_gen(bits)); }
inline EVPKeyPtr newECKey() { return EVPKeyPtr(EVP_EC_gen("P-256")); }

struct CertProfile {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool isCA = false;
  bool serverAuth = false;
  bool clientAuth = false;
  long notBeforeOffsetSeconds = -3600;
  long notAfterOffsetSeconds = 24 * 3600;
};

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for subjectKey, issued by (issuer, issuerKey), or self-signed when issuer is null.
inline X509Ptr issueCert(const CertProfile& profile, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  static std::atomic<long> serial{1000};
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeOffsetSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterOffsetSeconds);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  addExtension(cert.get(), issuerCert, NID_basic_constraints, profile.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), issuerCert, NID_key_usage,
               profile.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  std::string eku;
  if (profile.serverAuth) eku = "serverAuth";
  if (profile.clientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) addExtension(cert.get(), issuerCert, NID_ext_key_usage, eku);
  std::string san;
  for (const auto& d : profile.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : profile.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), issuerCert, NID_subject_alt_name, san);
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), issuer ? issuerKey : subjectKey, EVP_sha256());
  return cert;
}

// What was written to a memory BIO, which is freed.
inline std::string takeText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return takeText(bio);
}

// PKCS#8 ("PRIVATE KEY") or, for RSA, PKCS#1 ("RSA PRIVATE KEY").
inline std::string toPEM(EVP_PKEY* key, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return takeText(bio);
}

inline X509Ptr copyOf(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert);
}
inline EVPKeyPtr copyOf(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return EVPKeyPtr(key);
}

inline X509StorePtr storeOf(std::initializer_list<X509*> certs) {
  X509StorePtr store(X509_STORE_new());
  for (X509* c : certs) X509_STORE_add_cert(store.get(), c);
  return store;
}

inline CertProfile caProfile(std::string commonName) {
  CertProfile profile;
  profile.commonName = std::move(commonName);
  profile.isCA = true;
  return profile;
}

inline CertProfile serverProfile(std::string commonName, std::vector<std::string> dnsNames,
                                 std::vector<std::string> ipAddresses = {}) {
  CertProfile profile;
  profile.commonName = std::move(commonName);
  profile.dnsNames = std::move(dnsNames);
  profile.ipAddresses = std::move(ipAddresses);
  profile.serverAuth = true;
  return profile;
}

// A CA with a server certificate and a client certificate for the device.
struct TestPKI {
  EVPKeyPtr caKey = newRSAKey();
  X509Ptr ca = issueCert(caProfile("Test Device CA"), caKey.get(), nullptr, nullptr);
  EVPKeyPtr serverKey = newRSAKey();
  EVPKeyPtr clientKey = newRSAKey();
  X509Ptr clientCert = issueClientCert(clientKey.get());

  X509Ptr issueServerCert(CertProfile profile) const {
    profile.serverAuth = true;
    return issueCert(profile, serverKey.get(), ca.get(), caKey.get());
  }
  X509Ptr issueClientCert(EVP_PKEY* key) const {
    CertProfile profile;
    profile.commonName = "pi-test";
    profile.clientAuth = true;
    return issueCert(profile, key, ca.get(), caKey.get());
  }
};

// ---------------------------------------------------------------------------------------------
// Loopback TLS server

struct ServerSetup {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;   // sent after cert
  X509* clientCA = nullptr;   // client certificates must chain to it (required)
  int version = 0;            // 0: TLS 1.2 and 1.3; else exactly this version
  std::string clientSigalgs;  // restricts the schemes the client may sign with ("RSA+SHA256")
  bool resumption = false;    // resumes sessions (TLS 1.3 tickets, TLS 1.2 session IDs) it issued
};

struct HandshakeRecord {
  bool ok = false;
  std::string error;
  std::string clientCN;
  std::string sniName;
  int version = 0;
  int clientSignatureNid = NID_undef;  // NID_rsaEncryption (PKCS#1 v1.5) or NID_rsassaPss
  int clientChainLength = 0;           // certificates the client sent
  bool resumed = false;                // an offered session was accepted
};

// Either end of a test handshake may write (a reply, a close_notify, an alert) after the other
// has closed; the agent ignores SIGPIPE for the same reason (main.cpp), and so does a test process
// that runs handshakes, so such a write fails with EPIPE instead of ending the test binary.
inline void ignoreBrokenPipes() {
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

class LoopbackTLSServer {
 public:
  explicit LoopbackTLSServer(const ServerSetup& setup) {
    ignoreBrokenPipes();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, setup.cert);
    for (X509* c : setup.chain) SSL_CTX_add1_chain_cert(ctx_, c);
    SSL_CTX_use_PrivateKey(ctx_, setup.key);
    if (setup.version) {
      SSL_CTX_set_min_proto_version(ctx_, setup.version);
      SSL_CTX_set_max_proto_version(ctx_, setup.version);
    }
    if (!setup.clientSigalgs.empty()) SSL_CTX_set1_client_sigalgs_list(ctx_, setup.clientSigalgs.c_str());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    if (setup.clientCA) X509_STORE_add_cert(store, setup.clientCA);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (setup.resumption) {
      static const unsigned char sid[] = "loopback";
      SSL_CTX_set_session_id_context(ctx_, sid, sizeof sid - 1);
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
    } else {
      // Each handshake is a full one: resumed sessions would skip the client's signature.
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    }

    server_.emplace([this](int fd) { serve(fd); });
  }

  ~LoopbackTLSServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  int port() const { return server_->port(); }

  // The record of the next finished handshake (in order), waiting up to 10 s.
  std::optional<HandshakeRecord> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !records_.empty(); })) return std::nullopt;
    HandshakeRecord r = records_.front();
    records_.pop_front();
    return r;
  }

 private:
  void serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    HandshakeRecord rec = handle(fd);
    {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(rec));
    }
    cv_.notify_all();
  }

  HandshakeRecord handle(int fd) {
    HandshakeRecord rec;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    if (SSL_accept(ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      rec.error = buf;
      ERR_clear_error();
      SSL_free(ssl);
      return rec;
    }
    rec.ok = true;
    rec.version = SSL_version(ssl);
    rec.resumed = SSL_session_reused(ssl) == 1;
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) rec.sniName = sni;
    SSL_get_peer_signature_type_nid(ssl, &rec.clientSignatureNid);
    // On the server side the peer chain leaves out the client's own certificate.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) rec.clientChainLength = sk_X509_num(chain);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      ++rec.clientChainLength;
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      rec.clientCN = cn;
      X509_free(peer);
    }
    // Answer one request like a tiny HTTP server, so curl and plain clients both get a reply.
    char buf[4096];
    SSL_read(ssl, buf, sizeof buf);
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl, reply, sizeof reply - 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    return rec;
  }

  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;  // guards records_
  std::condition_variable cv_;
  std::deque<HandshakeRecord> records_;
  std::optional<LoopbackServer> server_;  // one connection at a time; started once ctx_ is set up
};

// One blocking client handshake to 127.0.0.1:port with cfg; sends a request and reads the reply.
// Ok means the handshake succeeded and the server answered.
inline Status handshakeWith(const TLSConfig& cfg, int port) {
  ignoreBrokenPipes();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto freeCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>(ctx, SSL_CTX_free);
  if (auto st = cfg.applyTo(ctx); !st) return st;
  const int fd = connectLoopback(port);
  if (fd < 0) return fail("connect failed");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Each flight goes out at once: a resumed TLS 1.2 handshake would otherwise wait for a delayed
  // acknowledgement before the request follows the client's Finished.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Status result = ok();
  if (auto st = cfg.applyTo(ssl); !st) {
    result = st;
  } else {
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
      std::string text;
      if (auto why = TLSConfig::peerCheckFailure(ssl)) text = *why;
      char buf[256];
      ERR_error_string_n(ERR_peek_error(), buf, sizeof buf);
      result = fail(text.empty() ? std::string("handshake failed: ") + buf : text);
    } else {
      static const char req[] = "GET / HTTP/1.0\r\n\r\n";
      SSL_write(ssl, req, sizeof req - 1);
      char buf[256];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find("200 OK") == std::string::npos)
        result = fail("no answer after the handshake");
      else if (ERR_peek_error() != 0)
        result = fail("errors left in the OpenSSL queue after a successful exchange");
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return result;
}

}  // namespace orvella::testing
