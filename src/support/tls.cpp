#include "support/tls.hpp"
#include "support/tls_sessions.hpp"

#include "support/tls_alert.hpp"

#include <arpa/inet.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvella {
namespace {

// ---------------------------------------------------------------------------------------------
// Error texts that end up in OpenSSL's error queue, so whatever reports a failed handshake (the
// WebSocket client, the HTTP client) shows why this layer refused.

enum Reason : int {
  kReasonNoCertificates = 1,
  kReasonUntrustedServer = 2,
  kReasonSignerFailed = 3,
  kReasonUnsupported = 4,
};

int errorLibrary() {
  static const int lib = [] {
    int l = ERR_get_next_error_library();
    // Entries carry their library already; a zero entry would end the table.
    static ERR_STRING_DATA strings[] = {
        {ERR_PACK(l, 0, 0), "device TLS"},
        {ERR_PACK(l, 0, kReasonNoCertificates), "no certificates provided"},
        {ERR_PACK(l, 0, kReasonUntrustedServer), "server certificate not issued by the device CA"},
        {ERR_PACK(l, 0, kReasonSignerFailed), "external key failed to sign"},
        {ERR_PACK(l, 0, kReasonUnsupported), "operation not supported by the external key"},
        {0, nullptr},
    };
    ERR_load_strings(l, strings);
    return l;
  }();
  return lib;
}

void raiseError(Reason reason, const std::string& detail) {
  ERR_raise_data(errorLibrary(), reason, "%s", detail.c_str());
}

std::string openSSLErrors() {
  std::string text;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    if (reason) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
    if (data && (flags & ERR_TXT_STRING) && *data) text += std::string(" (") + data + ")";
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// ---------------------------------------------------------------------------------------------
// An in-process provider with an "RSA" key manager and signature whose keys sign through an
// ExternalRSASigner. Its keys are created only by makeExternalRSAKey (the signer travels in a
// parameter only this file sets); a key copied in from another provider has no signer and can
// only be compared. The private half is never exported, so OpenSSL cannot move such a key to
// another provider for signing and always comes back here.

constexpr const char* kProviderName = "orvella-external-signer";
constexpr const char* kProviderQuery = "provider=orvella-external-signer";
constexpr const char* kNotThisProvider = "provider!=orvella-external-signer";
constexpr const char* kSignerParam = "orvella-external-signer";

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

struct ExternalKey {
  BNPtr n, e;
  std::shared_ptr<const ExternalRSASigner> signer;
  int bytes() const { return BN_num_bytes(n.get()); }
};

struct MDFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDPtr = std::unique_ptr<EVP_MD, MDFree>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, MDFree>;

std::optional<SignatureHash> signatureHash(const EVP_MD* md) {
  if (EVP_MD_is_a(md, "SHA256")) return SignatureHash::SHA256;
  if (EVP_MD_is_a(md, "SHA384")) return SignatureHash::SHA384;
  if (EVP_MD_is_a(md, "SHA512")) return SignatureHash::SHA512;
  if (EVP_MD_is_a(md, "SHA1")) return SignatureHash::SHA1;
  return std::nullopt;
}

// Only digests the signer can sign are offered, so TLS never picks a scheme it would fail with.
MDPtr fetchSupportedDigest(const char* name) {
  MDPtr md(EVP_MD_fetch(nullptr, name, kNotThisProvider));
  if (!md || !signatureHash(md.get())) {
    raiseError(kReasonUnsupported, std::string("digest ") + name);
    return nullptr;
  }
  return md;
}

// --- key management ---

void* keyNew(void*) { return new (std::nothrow) ExternalKey(); }
void keyFree(void* kd) { delete static_cast<ExternalKey*>(kd); }

int keyHas(const void* kd, int selection) {
  const auto* key = static_cast<const ExternalKey*>(kd);
  if (!key) return 0;
  int ok = 1;
  if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ok = ok && key->n && key->e;
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) ok = ok && key->signer != nullptr;
  return ok;
}

int keyMatch(const void* kd1, const void* kd2, int selection) {
  const auto* a = static_cast<const ExternalKey*>(kd1);
  const auto* b = static_cast<const ExternalKey*>(kd2);
  if (!(selection & OSSL_KEYMGMT_SELECT_KEYPAIR)) return 1;
  if (!a->n || !b->n || !a->e || !b->e) return 0;
  return BN_cmp(a->n.get(), b->n.get()) == 0 && BN_cmp(a->e.get(), b->e.get()) == 0;
}

int keyImport(void* kd, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<ExternalKey*>(kd);
  if (!(selection & OSSL_KEYMGMT_SELECT_KEYPAIR)) return 1;
  // Software private keys belong to the default provider, never here.
  if (OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_D)) return 0;
  const OSSL_PARAM* pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM* pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!pn || !pe || !OSSL_PARAM_get_BN(pn, &n) || !OSSL_PARAM_get_BN(pe, &e)) {
    BN_free(n);
    BN_free(e);
    return 0;
  }
  key->n.reset(n);
  key->e.reset(e);
  if (const OSSL_PARAM* ps = OSSL_PARAM_locate_const(params, kSignerParam)) {
    const void* data = nullptr;
    size_t size = 0;
    using Holder = std::shared_ptr<const ExternalRSASigner>;
    if (!OSSL_PARAM_get_octet_string_ptr(ps, &data, &size) || size != sizeof(const Holder*)) return 0;
    const Holder* holder = nullptr;
    std::memcpy(&holder, data, sizeof holder);
    key->signer = *holder;
  }
  return 1;
}

const OSSL_PARAM kPublicParams[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* keyPublicTypes(int) { return kPublicParams; }

int keyExport(void* kd, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  const auto* key = static_cast<const ExternalKey*>(kd);
  if (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) return 0;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return 0;
  int ok = 1;
  if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)
    ok = key->n && key->e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, key->n.get()) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, key->e.get());
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  ok = params && cb(params, cbarg);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

int keyGetParams(void* kd, OSSL_PARAM params[]) {
  const auto* key = static_cast<const ExternalKey*>(kd);
  if (!key->n || !key->e) return 0;
  int bits = BN_num_bits(key->n.get());
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, bits)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) &&
      !OSSL_PARAM_set_int(p, BN_security_bits(bits, -1)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, key->bytes())) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) && !OSSL_PARAM_set_utf8_string(p, "SHA256"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) && !OSSL_PARAM_set_BN(p, key->n.get())) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E)) && !OSSL_PARAM_set_BN(p, key->e.get())) return 0;
  return 1;
}

const OSSL_PARAM* keyGettableParams(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

const char* keyOperationName(int operation) { return operation == OSSL_OP_SIGNATURE ? "RSA" : nullptr; }

template <typename F>
OSSL_DISPATCH fn(int id, F* f) {
  return {id, reinterpret_cast<void (*)()>(f)};
}

const OSSL_DISPATCH* keyDispatch() {
  static const OSSL_DISPATCH table[] = {
      fn(OSSL_FUNC_KEYMGMT_NEW, keyNew),
      fn(OSSL_FUNC_KEYMGMT_FREE, keyFree),
      fn(OSSL_FUNC_KEYMGMT_HAS, keyHas),
      fn(OSSL_FUNC_KEYMGMT_MATCH, keyMatch),
      fn(OSSL_FUNC_KEYMGMT_IMPORT, keyImport),
      fn(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, keyPublicTypes),
      fn(OSSL_FUNC_KEYMGMT_EXPORT, keyExport),
      fn(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, keyPublicTypes),
      fn(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
      fn(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keyGettableParams),
      fn(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, keyOperationName),
      {0, nullptr},
  };
  return table;
}

// --- signature ---

struct SignContext {
  const ExternalKey* key = nullptr;
  MDPtr md;    // null until a digest is named
  MDPtr mgf1;  // null: the same as md
  int padding = RSA_PKCS1_PADDING;
  int saltLength = RSA_PSS_SALTLEN_DIGEST;
  MDCtxPtr digest;  // running hash of digest-sign operations
};

void* sigNewCtx(void*, const char*) { return new (std::nothrow) SignContext(); }
void sigFreeCtx(void* ctx) { delete static_cast<SignContext*>(ctx); }

void* sigDupCtx(void* ctx) {
  const auto* src = static_cast<const SignContext*>(ctx);
  auto dst = std::make_unique<SignContext>();
  dst->key = src->key;
  dst->padding = src->padding;
  dst->saltLength = src->saltLength;
  if (src->md) {
    EVP_MD_up_ref(src->md.get());
    dst->md.reset(src->md.get());
  }
  if (src->mgf1) {
    EVP_MD_up_ref(src->mgf1.get());
    dst->mgf1.reset(src->mgf1.get());
  }
  if (src->digest) {
    dst->digest.reset(EVP_MD_CTX_new());
    if (!dst->digest || !EVP_MD_CTX_copy_ex(dst->digest.get(), src->digest.get())) return nullptr;
  }
  return dst.release();
}

int setPadding(SignContext* sc, const OSSL_PARAM* p) {
  int mode = 0;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char* name = static_cast<const char*>(p->data);
    if (std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0)
      mode = RSA_PKCS1_PADDING;
    else if (std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0)
      mode = RSA_PKCS1_PSS_PADDING;
    else
      return 0;
  } else if (!OSSL_PARAM_get_int(p, &mode)) {
    return 0;
  }
  if (mode != RSA_PKCS1_PADDING && mode != RSA_PKCS1_PSS_PADDING) return 0;
  sc->padding = mode;
  return 1;
}

// The TPM salts PSS signatures with as many bytes as the digest has; "max" and "auto" would ask
// for something else.
int setSaltLength(SignContext* sc, const OSSL_PARAM* p) {
  int length = 0;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char* text = static_cast<const char*>(p->data);
    if (std::strcmp(text, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) == 0) {
      length = RSA_PSS_SALTLEN_DIGEST;
    } else {
      char* end = nullptr;
      long v = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || v < 0 || v > 1024) return 0;
      length = static_cast<int>(v);
    }
  } else if (!OSSL_PARAM_get_int(p, &length)) {
    return 0;
  }
  if (length < 0 && length != RSA_PSS_SALTLEN_DIGEST) return 0;
  sc->saltLength = length;
  return 1;
}

int sigSetCtxParams(void* ctx, const OSSL_PARAM params[]) {
  auto* sc = static_cast<SignContext*>(ctx);
  if (!params) return 1;
  const OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST))) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    MDPtr md = fetchSupportedDigest(name);
    if (!md) return 0;
    sc->md = std::move(md);
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) && !setPadding(sc, p)) return 0;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) && !setSaltLength(sc, p)) return 0;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST))) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    MDPtr md = fetchSupportedDigest(name);
    if (!md) return 0;
    sc->mgf1 = std::move(md);
  }
  return 1;
}

const OSSL_PARAM* sigSettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_PROPERTIES, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

int sigGetCtxParams(void* ctx, OSSL_PARAM params[]) {
  const auto* sc = static_cast<const SignContext*>(ctx);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) && sc->md &&
      !OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(sc->md.get())))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE))) {
    bool ok = p->data_type == OSSL_PARAM_UTF8_STRING
                  ? OSSL_PARAM_set_utf8_string(p, sc->padding == RSA_PKCS1_PSS_PADDING ? OSSL_PKEY_RSA_PAD_MODE_PSS
                                                                                       : OSSL_PKEY_RSA_PAD_MODE_PKCSV15)
                  : OSSL_PARAM_set_int(p, sc->padding);
    if (!ok) return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN))) {
    bool ok = p->data_type == OSSL_PARAM_UTF8_STRING
                  ? (sc->saltLength == RSA_PSS_SALTLEN_DIGEST
                         ? OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST)
                         : OSSL_PARAM_set_utf8_string(p, std::to_string(sc->saltLength).c_str()))
                  : OSSL_PARAM_set_int(p, sc->saltLength);
    if (!ok) return 0;
  }
  return 1;
}

const OSSL_PARAM* sigGettableCtxParams(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

int initCommon(SignContext* sc, void* provkey, const OSSL_PARAM params[]) {
  const auto* key = static_cast<const ExternalKey*>(provkey);
  if (!key || !key->signer) {
    raiseError(kReasonUnsupported, "the key has no signer");
    return 0;
  }
  sc->key = key;
  sc->md.reset();
  sc->mgf1.reset();
  sc->digest.reset();
  sc->padding = RSA_PKCS1_PADDING;
  sc->saltLength = RSA_PSS_SALTLEN_DIGEST;
  return sigSetCtxParams(sc, params);
}

int sigSignInit(void* ctx, void* provkey, const OSSL_PARAM params[]) {
  return initCommon(static_cast<SignContext*>(ctx), provkey, params);
}

// Signs a finished digest through the external signer.
int signDigest(SignContext* sc, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* dgst,
               size_t dgstlen) {
  const size_t size = static_cast<size_t>(sc->key->bytes());
  if (!sig) {
    *siglen = size;
    return 1;
  }
  if (sigsize < size) {
    raiseError(kReasonUnsupported, "signature buffer too small");
    return 0;
  }
  const EVP_MD* md = sc->md.get();
  if (!md) {
    // Without a named digest only a SHA-256 digest is taken, the hash TPM signing falls back to.
    if (dgstlen != 32) {
      raiseError(kReasonUnsupported, "no digest named for a digest of " + std::to_string(dgstlen) + " bytes");
      return 0;
    }
  } else if (dgstlen != static_cast<size_t>(EVP_MD_get_size(md))) {
    raiseError(kReasonUnsupported, "digest length does not match the digest");
    return 0;
  }
  SignatureHash hash = md ? *signatureHash(md) : SignatureHash::SHA256;
  bool pss = sc->padding == RSA_PKCS1_PSS_PADDING;
  if (pss) {
    if (sc->saltLength != RSA_PSS_SALTLEN_DIGEST && static_cast<size_t>(sc->saltLength) != dgstlen) {
      raiseError(kReasonUnsupported, "PSS salt length other than the digest length");
      return 0;
    }
    if (sc->mgf1 && md && !EVP_MD_is_a(sc->mgf1.get(), EVP_MD_get0_name(md))) {
      raiseError(kReasonUnsupported, "MGF1 digest other than the signature digest");
      return 0;
    }
  }
  auto signature = sc->key->signer->sign(std::span<const uint8_t>(dgst, dgstlen), hash, pss);
  if (!signature) {
    raiseError(kReasonSignerFailed, signature.error().text());
    return 0;
  }
  if (signature->size() != size) {
    raiseError(kReasonSignerFailed, "signature length does not match the key");
    return 0;
  }
  std::memcpy(sig, signature->data(), size);
  *siglen = size;
  return 1;
}

int sigSign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
  return signDigest(static_cast<SignContext*>(ctx), sig, siglen, sigsize, tbs, tbslen);
}

int sigDigestSignInit(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
  auto* sc = static_cast<SignContext*>(ctx);
  if (!initCommon(sc, provkey, params)) return 0;
  if (mdname && *mdname) {
    MDPtr md = fetchSupportedDigest(mdname);
    if (!md) return 0;
    sc->md = std::move(md);
  } else if (!sc->md) {
    sc->md = fetchSupportedDigest("SHA256");
    if (!sc->md) return 0;
  }
  sc->digest.reset(EVP_MD_CTX_new());
  return sc->digest && EVP_DigestInit_ex(sc->digest.get(), sc->md.get(), nullptr);
}

int sigDigestSignUpdate(void* ctx, const unsigned char* data, size_t len) {
  auto* sc = static_cast<SignContext*>(ctx);
  return sc->digest && EVP_DigestUpdate(sc->digest.get(), data, len);
}

int sigDigestSignFinal(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* sc = static_cast<SignContext*>(ctx);
  if (!sc->digest) return 0;
  if (!sig) return signDigest(sc, nullptr, siglen, 0, nullptr, 0);
  unsigned char dgst[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(sc->digest.get(), dgst, &len)) return 0;
  return signDigest(sc, sig, siglen, sigsize, dgst, len);
}

int sigDigestSign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
                  size_t tbslen) {
  auto* sc = static_cast<SignContext*>(ctx);
  if (!sc->md) return 0;
  if (!sig) return signDigest(sc, nullptr, siglen, 0, nullptr, 0);
  unsigned char dgst[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(tbs, tbslen, dgst, &len, sc->md.get(), nullptr)) return 0;
  return signDigest(sc, sig, siglen, sigsize, dgst, len);
}

const OSSL_DISPATCH* signatureDispatch() {
  static const OSSL_DISPATCH table[] = {
      fn(OSSL_FUNC_SIGNATURE_NEWCTX, sigNewCtx),
      fn(OSSL_FUNC_SIGNATURE_FREECTX, sigFreeCtx),
      fn(OSSL_FUNC_SIGNATURE_DUPCTX, sigDupCtx),
      fn(OSSL_FUNC_SIGNATURE_SIGN_INIT, sigSignInit),
      fn(OSSL_FUNC_SIGNATURE_SIGN, sigSign),
      fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, sigDigestSignInit),
      fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, sigDigestSignUpdate),
      fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, sigDigestSignFinal),
      fn(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, sigDigestSign),
      fn(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, sigGetCtxParams),
      fn(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, sigGettableCtxParams),
      fn(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, sigSetCtxParams),
      fn(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, sigSettableCtxParams),
      {0, nullptr},
  };
  return table;
}

// --- provider ---

const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noStore) {
  *noStore = 0;
  static const OSSL_ALGORITHM keymgmt[] = {
      {"RSA", kProviderQuery, keyDispatch(), "RSA keys signing through an external signer"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM signature[] = {
      {"RSA", kProviderQuery, signatureDispatch(), "RSA signatures by an external signer"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  if (operation == OSSL_OP_KEYMGMT) return keymgmt;
  if (operation == OSSL_OP_SIGNATURE) return signature;
  return nullptr;
}

void providerTeardown(void*) {}

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  static const OSSL_DISPATCH table[] = {
      fn(OSSL_FUNC_PROVIDER_QUERY_OPERATION, providerQuery),
      fn(OSSL_FUNC_PROVIDER_TEARDOWN, providerTeardown),
      {0, nullptr},
  };
  static int context = 0;
  *out = table;
  *provctx = &context;
  return 1;
}

// Loads the provider once per process. The default provider's RSA implementations are fetched
// first so they are registered ahead of this provider's: fetches without a property query (PEM
// key decoding, signature checks) then keep landing in the default provider.
Status ensureProvider() {
  static std::once_flag once;
  static OSSL_PROVIDER* provider = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    errorLibrary();
    EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr));
    EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "RSA", nullptr));
    if (!OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit)) {
      failure = "register signer provider: " + openSSLErrors();
      return;
    }
    // Keeping the fallbacks lets the default provider load automatically as before.
    provider = OSSL_PROVIDER_try_load(nullptr, kProviderName, 1);
    if (!provider) failure = "load signer provider: " + openSSLErrors();
  });
  if (!provider) return fail(failure);
  return ok();
}

Result<EVPKeyPtr> rsaKeyFromData(const char* propq, std::span<const uint8_t> modulus, uint32_t exponent,
                                 const std::shared_ptr<const ExternalRSASigner>* signer) {
  if (modulus.empty()) return fail("RSA key without modulus");
  BNPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BNPtr e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), exponent)) return fail("RSA key: out of memory");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return fail("RSA key: out of memory");
  bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  if (ok && signer) ok = OSSL_PARAM_BLD_push_octet_string(bld, kSignerParam, &signer, sizeof signer);
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", propq) : nullptr;
  EVP_PKEY* pkey = nullptr;
  int selection = signer ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  bool built = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &pkey, selection, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!built) return fail("build RSA key: " + openSSLErrors());
  return EVPKeyPtr(pkey);
}

// ---------------------------------------------------------------------------------------------
// Contexts and connections carry the configuration applied to them.

void freeConfigHolder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const TLSConfig>*>(ptr);
}
void freeFailureText(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int contextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConfigHolder);
  return index;
}
int failureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeFailureText);
  return index;
}

const TLSConfig* configOf(SSL_CTX* ctx) {
  auto* holder = static_cast<std::shared_ptr<const TLSConfig>*>(SSL_CTX_get_ex_data(ctx, contextIndex()));
  return holder ? holder->get() : nullptr;
}

void recordFailure(SSL* ssl, const std::string& text) {
  if (!ssl) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, failureIndex()));
  SSL_set_ex_data(ssl, failureIndex(), new std::string(text));
}

int deviceCAVerify(X509_STORE_CTX* storeCtx, void* arg) {
  const auto* cfg = static_cast<const TLSConfig*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Status st = cfg->checkDeviceCAPeer(storeCtx);
  if (!st) {
    recordFailure(ssl, st.error().text());
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The system bundle as a lookup by subject. The bundle is indexed once (subject hash and file
// offset of every certificate, a few bytes each) and read again whenever its file changes; a lookup
// parses only the certificates whose subject hash matches and adds the matching ones to the store,
// so a connection holds the root it uses and never the whole bundle.

struct BundleEntry {
  unsigned long subjectHash;
  long offset;
};

struct BundleIndex {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  std::vector<BundleEntry> entries;
};

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

bool sameFile(const BundleIndex& index, const std::string& path, const struct stat& st) {
  return index.path == path && index.dev == st.st_dev && index.ino == st.st_ino && index.size == st.st_size &&
         index.mtime.tv_sec == st.st_mtim.tv_sec && index.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The offsets of the certificates in path whose subject hash is hash (empty when the file cannot
// be read). Threading: any thread; the index is shared under one lock.
std::vector<long> bundleOffsetsFor(const std::string& path, unsigned long hash) {
  static std::mutex mu;
  static BundleIndex index;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::lock_guard lk(mu);
  if (!sameFile(index, path, st)) {
    BundleIndex fresh;
    fresh.path = path;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.size = st.st_size;
    fresh.mtime = st.st_mtim;
    BIOPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
      ERR_clear_error();
      return {};
    }
    for (;;) {
      const long offset = BIO_tell(bio.get());
      X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
      if (!cert) break;
      fresh.entries.push_back({X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr), offset});
      X509_free(cert);
    }
    ERR_clear_error();
    index = std::move(fresh);
  }
  std::vector<long> offsets;
  for (const auto& e : index.entries)
    if (e.subjectHash == hash) offsets.push_back(e.offset);
  return offsets;
}

int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  const std::string path = systemRootBundlePath();
  const auto offsets = bundleOffsetsFor(path, X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
  if (offsets.empty()) return 0;
  BIOPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool found = false;
  for (long offset : offsets) {
    if (BIO_seek(bio.get(), offset) < 0) break;
    X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
    // Every match goes into the store, so chain building can choose among roots of one subject.
    X509_STORE_add_cert(store, cert.get());
    found = true;
  }
  ERR_clear_error();
  if (!found) return 0;
  // As the directory lookup does: ret borrows the store's certificate; the caller takes its own
  // reference.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
  const bool set = cert && X509_OBJECT_set1_X509(ret, cert) == 1;
  if (set) X509_free(cert);
  X509_STORE_unlock(store);
  return set ? 1 : 0;
}

X509_LOOKUP_METHOD* bundleLookupMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("orvella system bundle");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, bundleBySubject);
    return m;
  }();
  return method;
}

}  // namespace

bool isIPAddressLiteral(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<EVPKeyPtr> makeExternalRSAKey(std::shared_ptr<const ExternalRSASigner> signer, std::span<const uint8_t> modulus,
                                     uint32_t exponent) {
  if (!signer) return fail("external RSA key without signer");
  if (auto st = ensureProvider(); !st) return tl::unexpected(st.error());
  return rsaKeyFromData(kProviderQuery, modulus, exponent, &signer);
}

Result<EVPKeyPtr> makeRSAPublicKey(std::span<const uint8_t> modulus, uint32_t exponent) {
  return rsaKeyFromData(kNotThisProvider, modulus, exponent, nullptr);
}

Status addSystemRoots(X509_STORE* store) {
  ERR_clear_error();
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir || X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) != 1) return fail(openSSLErrors());
  // Asked only after the directory: a root found there never opens the bundle.
  X509_LOOKUP* bundle = X509_STORE_add_lookup(store, bundleLookupMethod());
  if (!bundle) return fail(openSSLErrors());
  return ok();
}

TLSAlert tlsAlertOfOpenSSLError(unsigned long code) {
  // OpenSSL reports a received alert as the reason SSL_AD_REASON_OFFSET plus the alert number.
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return TLSAlert::None;
  const int reason = ERR_GET_REASON(code);
  if (reason <= SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return TLSAlert::None;
  return static_cast<TLSAlert>(reason - SSL_AD_REASON_OFFSET);
}

bool isCertificateVerifyFailure(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

void noteClientIdentityChanged() { tls_sessions::dropAll(); }

std::string systemRootBundlePath() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  return file ? file : X509_get_default_cert_file();
}

TLSConfig::TLSConfig(TLSSettings s)
    : chain_(std::move(s.chain)),
      key_(std::move(s.key)),
      serverName_(std::move(s.serverName)),
      check_(s.check),
      trust_(std::move(s.caPool)),
      acceptUnverified_(s.acceptUnverifiedDeviceCA),
      onUnverifiedServer_(std::move(s.onUnverifiedServer)) {
  if (!acceptUnverified_) {
    std::vector<X509*> chain;
    for (const auto& c : chain_) chain.push_back(c.get());
    sessionIdentity_ = tls_sessions::identityDigest(chain, key_.get(), trust_.get());
  }
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::create(TLSSettings settings) {
  if (settings.chain.empty() || !settings.chain.front()) return fail("no client certificate");
  if (!settings.key) return fail("no private key");
  ERR_clear_error();
  if (X509_check_private_key(settings.chain.front().get(), settings.key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match public key");
  }
  if (settings.check == ServerCheck::DeviceCA) {
    if (!settings.caPool) return fail("no CA pool for the device CA check");
    // Every certificate of the pool is a trust anchor, also an intermediate one.
    X509_STORE_set_flags(settings.caPool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    if (settings.serverName.empty()) return fail("no server name to verify the server against");
    X509StorePtr roots(X509_STORE_new());
    if (!roots) return fail("load system roots: " + openSSLErrors());
    if (auto st = addSystemRoots(roots.get()); !st) return fail("load system roots: " + st.error().text());
    settings.caPool = std::move(roots);
  }
  return std::shared_ptr<const TLSConfig>(new TLSConfig(std::move(settings)));
}

Status TLSConfig::applyTo(SSL_CTX* ctx) const {
  if (!ctx) return fail("no TLS context");
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("set TLS version: " + openSSLErrors());
  // Exactly the configured chain goes out: no certificates added from the trust store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  if (SSL_CTX_use_certificate(ctx, chain_.front().get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1)
    return fail("use client certificate: " + openSSLErrors());
  for (size_t i = 1; i < chain_.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) != 1) return fail("add chain certificate: " + openSSLErrors());
  if (SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) return fail("use private key: " + openSSLErrors());
  SSL_CTX_set1_cert_store(ctx, trust_.get());

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (check_ == ServerCheck::DeviceCA) {
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    SSL_CTX_set_cert_verify_callback(ctx, deviceCAVerify, const_cast<TLSConfig*>(this));
  } else {
    SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = isIPAddressLiteral(serverName_) ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str())
                                              : X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0);
    if (set != 1) return fail("set server name: " + openSSLErrors());
  }

  // The context keeps this configuration alive: the verify callback points at it.
  auto* old = static_cast<std::shared_ptr<const TLSConfig>*>(SSL_CTX_get_ex_data(ctx, contextIndex()));
  auto* holder = new std::shared_ptr<const TLSConfig>(shared_from_this());
  if (SSL_CTX_set_ex_data(ctx, contextIndex(), holder) != 1) {
    delete holder;
    return fail("attach TLS configuration: " + openSSLErrors());
  }
  delete old;
  if (!sessionIdentity_.empty()) tls_sessions::keepSessionsOf(ctx);
  return ok();
}

Status TLSConfig::applyTo(SSL* ssl) const {
  if (!ssl) return fail("no TLS connection");
  if (configOf(SSL_get_SSL_CTX(ssl)) != this)
    return fail("TLS configuration was not applied to the connection's context");
  ERR_clear_error();
  if (!serverName_.empty() && !isIPAddressLiteral(serverName_) &&
      SSL_set_tlsext_host_name(ssl, serverName_.c_str()) != 1)
    return fail("set server name indication: " + openSSLErrors());
  if (check_ == ServerCheck::SystemRootsAndName) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = isIPAddressLiteral(serverName_) ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str())
                                              : X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0);
    if (set != 1) return fail("set server name: " + openSSLErrors());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!sessionIdentity_.empty())
    tls_sessions::offerKeptSession(ssl, sessionIdentity_,
                                   serverName_ + (check_ == ServerCheck::DeviceCA ? "|device-ca" : "|system"));
  return ok();
}

std::optional<std::string> TLSConfig::peerCheckFailure(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, failureIndex()));
  if (!text) return std::nullopt;
  return *text;
}

Status TLSConfig::checkDeviceCAPeer(X509_STORE_CTX* storeCtx) const {
  if (!X509_STORE_CTX_get0_cert(storeCtx)) {
    raiseError(kReasonNoCertificates, "the server sent no certificate");
    X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_UNSPECIFIED);
    return fail("no certificates provided");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(storeCtx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
  X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
  X509_STORE_CTX_set_purpose(storeCtx, X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(storeCtx) == 1) return ok();

  std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeCtx));
  if (onUnverifiedServer_) onUnverifiedServer_(reason, acceptUnverified_);
  if (acceptUnverified_) {
    X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
    ERR_clear_error();
    return ok();
  }
  raiseError(kReasonUntrustedServer, reason);
  return fail("server certificate not issued by the device CA", Error(reason));
}

}  // namespace orvella
