#pragma once
// The last TLS session per server, kept in memory for the whole process, so that a reconnection
// resumes it (TLS 1.3 ticket, TLS 1.2 session ID) instead of repeating the certificate exchange
// and the client's signature, which with a TPM-resident key costs a TPM operation of tens of
// milliseconds. A server that declines the offer gets a full handshake with full verification.
//
// What a resumption relies on: the session was made by a full handshake whose server check
// passed (a session whose server was accepted unverified is never kept); it is offered only to
// the same server name under the same server check and trust anchors, and only for the client
// identity (certificate chain and key) it was made with; its server certificate must still be
// within its validity period and the session within its lifetime; and the server proves that it
// holds the session's secret (the PSK binder in TLS 1.3, the Finished messages over the master
// secret in TLS 1.2), which only the server verified in the original handshake knows. A TLS 1.3
// ticket is offered once; the resumed connection's new tickets replace it.
//
// Threading: every function may be called from any thread; the cache has its own lock.
#include <openssl/ssl.h>

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvella::tls_sessions {

// A digest naming a client identity and what it trusts: the chain's and the key's encodings and
// the certificates of the trust store (a lookup directory contributes nothing, it names no
// certificates itself). Two configurations with the same digest may share sessions.
std::string identityDigest(const std::vector<X509*>& chain, EVP_PKEY* key, X509_STORE* trust);

// Client-side session caching on ctx: sessions that its connections receive go to the cache
// (OpenSSL's internal per-context cache stays off, the contexts are per connection).
void keepSessionsOf(SSL_CTX* ctx);

// Offers the session kept for (identity, server) on ssl, before its handshake, and marks ssl so
// that the sessions it receives are kept under that key. An identity other than the one the
// cache holds sessions for drops every kept session first: a new certificate or key never
// resumes a session of the old one.
void offerKeptSession(SSL* ssl, const std::string& identity, const std::string& server);

// Drops every kept session.
void dropAll();

struct Counters {
  uint64_t kept = 0;     // sessions stored (new or replacing)
  uint64_t offered = 0;  // handshakes a kept session was offered to
  uint64_t dropped = 0;  // sessions dropped: identity change, expiry, dropAll
};
Counters counters();

}  // namespace orvella::tls_sessions
