#include "support/tls_sessions.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace orvella::tls_sessions {

namespace {

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

struct Cache {
  std::mutex mu;
  std::string identity;                      // guarded by mu; whose sessions are kept
  std::map<std::string, SessionPtr> byServer;  // guarded by mu
  Counters counters;                          // guarded by mu
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: handshakes on other threads may outlive main
  return *c;
}

// What a connection's received sessions are kept under.
struct Slot {
  std::string identity;
  std::string server;
};

void freeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Slot*>(ptr); }

int slotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSlot);
  return index;
}

bool usable(SSL_SESSION* s) {
  if (!SSL_SESSION_is_resumable(s)) return false;
  const auto now = static_cast<long>(std::time(nullptr));
  if (now >= static_cast<long>(SSL_SESSION_get_time(s)) + static_cast<long>(SSL_SESSION_get_timeout(s))) return false;
  X509* peer = SSL_SESSION_get0_peer(s);
  if (!peer) return false;
  return X509_cmp_current_time(X509_get0_notBefore(peer)) < 0 && X509_cmp_current_time(X509_get0_notAfter(peer)) > 0;
}

void switchIdentityLocked(Cache& c, const std::string& identity) {
  if (c.identity == identity) return;
  c.counters.dropped += c.byServer.size();
  c.byServer.clear();
  c.identity = identity;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* slot = static_cast<const Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  // Only sessions whose handshake verified the server; no slot: the connection was not meant
  // to keep its sessions.
  if (!slot || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  if (c.identity != slot->identity) return 0;  // the identity changed during this connection
  // A copy: the connection's own session object is marked as not resumable when the
  // connection ends without a close_notify (an HTTP client that closes after the answer, a
  // connection the gateway cut), which must not spoil the kept one.
  SessionPtr copy(SSL_SESSION_dup(session));
  if (!copy) return 0;
  c.byServer[slot->server] = std::move(copy);
  ++c.counters.kept;
  return 0;  // OpenSSL keeps and releases its own reference
}

}  // namespace

std::string identityDigest(const std::vector<X509*>& chain, EVP_PKEY* key, X509_STORE* trust) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return {};
  auto feed = [&](unsigned char* der, int len) {
    if (len <= 0) return;
    const uint32_t n = static_cast<uint32_t>(len);
    EVP_DigestUpdate(md.get(), &n, sizeof n);  // lengths keep the concatenation unambiguous
    EVP_DigestUpdate(md.get(), der, static_cast<size_t>(len));
    OPENSSL_free(der);
  };
  auto feedCert = [&](X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    feed(der, len);
  };
  for (X509* cert : chain) feedCert(cert);
  if (key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    feed(der, len);
  }
  EVP_DigestUpdate(md.get(), "|", 1);
  if (trust) {
    // A lookup directory adds the roots it loads to the store as chains need them; they are
    // read here too, which changes nothing for a configuration made before its first handshake.
    X509_STORE_lock(trust);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trust);
    for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) feedCert(cert);
    }
    X509_STORE_unlock(trust);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &outLen) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < outLen; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

void keepSessionsOf(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
}

void offerKeptSession(SSL* ssl, const std::string& identity, const std::string& server) {
  delete static_cast<Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  SSL_set_ex_data(ssl, slotIndex(), new Slot{identity, server});
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  switchIdentityLocked(c, identity);
  auto it = c.byServer.find(server);
  if (it == c.byServer.end()) return;
  if (!usable(it->second.get())) {
    c.byServer.erase(it);
    ++c.counters.dropped;
    return;
  }
  if (SSL_set_session(ssl, it->second.get()) != 1) return;
  ++c.counters.offered;
  // A TLS 1.3 ticket goes out once (reuse would let observers link the connections); the
  // connection's new tickets take its place.
  if (SSL_SESSION_get_protocol_version(it->second.get()) == TLS1_3_VERSION) c.byServer.erase(it);
}

void dropAll() {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  c.counters.dropped += c.byServer.size();
  c.byServer.clear();
}

Counters counters() {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  return c.counters;
}

}  // namespace orvella::tls_sessions
