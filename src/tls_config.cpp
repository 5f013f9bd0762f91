#include "tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/valuetext.hpp"

namespace orvella {
namespace {

constexpr std::string_view kTPMKeyPrefix = "TPM_KEY_HANDLE=";

struct PEMBlock {
  std::string type;
  bool hasHeaders = false;
  std::vector<unsigned char> der;
};

// Every PEM block of text, in order; text between blocks is skipped.
std::vector<PEMBlock> pemBlocks(const std::string& text) {
  std::vector<PEMBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, header && *header, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return blocks;
}

Result<X509Ptr> parseCertificate(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert || p != der.data() + der.size()) return fail("x509: malformed certificate");
  return cert;
}

// "[A B]": the block types a search skipped, as the error texts list them.
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// The PEM key pair: every CERTIFICATE block forms the chain, the first private-key block
// (PKCS#1, PKCS#8 or SEC 1) is the key, and it must belong to the first certificate. The error
// texts are those of the usual TLS key-pair loader, so a log tells which input was wrong.
Result<std::pair<std::vector<X509Ptr>, EVPKeyPtr>> loadPEMKeyPair(const std::string& certFile,
                                                                  const std::string& keyFile) {
  auto certText = readFile(certFile);
  if (!certText) return tl::unexpected(certText.error());
  auto keyText = readFile(keyFile);
  if (!keyText) return tl::unexpected(keyText.error());

  std::vector<const PEMBlock*> certBlocks;
  std::vector<std::string> skipped;
  const auto certPEM = pemBlocks(*certText);
  for (const auto& block : certPEM) {
    if (block.type == "CERTIFICATE") {
      certBlocks.push_back(&block);
    } else {
      skipped.push_back(block.type);
    }
  }
  if (certBlocks.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped.front().ends_with("PRIVATE KEY"))
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
          "have been switched");
    return fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        typeList(skipped));
  }

  skipped.clear();
  const PEMBlock* keyBlock = nullptr;
  const auto keyPEM = pemBlocks(*keyText);
  for (const auto& block : keyPEM) {
    if (block.type == "PRIVATE KEY" || std::string_view(block.type).ends_with(" PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (!keyBlock) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped.front() == "CERTIFICATE")
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    return fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of "
        "the following types: " +
        typeList(skipped));
  }

  std::vector<X509Ptr> chain;
  for (const PEMBlock* block : certBlocks) {
    auto cert = parseCertificate(block->der);
    if (!cert) return tl::unexpected(cert.error());
    chain.push_back(std::move(*cert));
  }
  const unsigned char* p = keyBlock->der.data();
  EVPKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!key) return fail("tls: failed to parse private key");
  EVP_PKEY* certKey = X509_get0_pubkey(chain.front().get());
  ERR_clear_error();
  if (!certKey) return fail("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(certKey) != EVP_PKEY_get_base_id(key.get()))
    return fail("tls: private key type does not match public key type");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  return std::make_pair(std::move(chain), std::move(key));
}

// Every certificate of the CA file goes into a new pool; blocks that are not certificates, carry
// headers or do not parse are skipped.
Result<X509StorePtr> loadCAPool(const std::string& caFile) {
  auto text = readFile(caFile);
  if (!text) return fail("failed to read CA certificate", text.error());
  X509StorePtr pool(X509_STORE_new());
  if (!pool) return fail("failed to parse CA certificate");
  int added = 0;
  for (const auto& block : pemBlocks(*text)) {
    if (block.type != "CERTIFICATE" || block.hasHeaders) continue;
    auto cert = parseCertificate(block.der);
    if (!cert) continue;
    if (X509_STORE_add_cert(pool.get(), cert->get()) == 1) ++added;
    ERR_clear_error();
  }
  if (added == 0) return fail("failed to parse CA certificate");
  return pool;
}

// The TPM signer as OpenSSL's external signer.
class TPMKeySigner final : public ExternalRSASigner {
 public:
  explicit TPMKeySigner(tpmcrypto::TPMRSASigner signer) : signer_(std::move(signer)) {}

  Result<std::vector<uint8_t>> sign(std::span<const uint8_t> digest, SignatureHash hash, bool pss) const override {
    tpmcrypto::Hash h = tpmcrypto::Hash::SHA256;
    switch (hash) {
      case SignatureHash::SHA1:
        h = tpmcrypto::Hash::SHA1;
        break;
      case SignatureHash::SHA256:
        h = tpmcrypto::Hash::SHA256;
        break;
      case SignatureHash::SHA384:
        h = tpmcrypto::Hash::SHA384;
        break;
      case SignatureHash::SHA512:
        h = tpmcrypto::Hash::SHA512;
        break;
    }
    return signer_.Sign(digest, {.HashFunc = h, .PSS = pss});
  }

 private:
  const tpmcrypto::TPMRSASigner signer_;
};

Result<std::shared_ptr<const TLSConfig>> buildConfig(std::vector<X509Ptr> chain, EVPKeyPtr key, X509StorePtr pool,
                                                     std::string_view host, bool local, bool insecureLocal) {
  TLSSettings s;
  s.chain = std::move(chain);
  s.key = std::move(key);
  s.serverName = std::string(host);
  if (local) {
    s.check = ServerCheck::DeviceCA;
    s.caPool = std::move(pool);
    s.acceptUnverifiedDeviceCA = insecureLocal;
    s.onUnverifiedServer = [](std::string_view reason, bool accepted) {
      if (accepted)
        logLine(
            "⚠️  Zertifikat nicht von CA signiert (selbstsigniert für lokale Entwicklung) - akzeptiere trotzdem "
            "für lokale IP");
      else
        logf("❌ Zertifikat nicht von CA signiert - Verbindung zur lokalen IP abgelehnt: {}", reason);
    };
  } else {
    // The pool was only read to make sure the CA file is usable; public servers answer to the
    // system's roots.
    s.check = ServerCheck::SystemRootsAndName;
  }
  auto cfg = TLSConfig::create(std::move(s));
  if (!cfg) return fail("failed to build TLS configuration", cfg.error());
  if (!local)
    logLine("🌐 Öffentlicher Server - verwende System-CAs für TLS-Verifizierung");
  else if (insecureLocal)
    logLine("⚠️  Lokale IP erkannt - akzeptiere selbstsignierte Zertifikate für lokale Entwicklung");
  else
    logLine("🔒 Lokale IP erkannt - prüfe Server-Zertifikat gegen die Geräte-CA (ohne Hostnamen-Prüfung)");
  return cfg;
}

Result<std::shared_ptr<const TLSConfig>> loadWithTPMKey(const Config& cfg, std::string_view keyText,
                                                        std::string_view host, bool local, const tpmcrypto::TPM& tpm,
                                                        const std::string& tpmDevice) {
  logLine("🔐 TPM-Key erkannt - verwende TPMRSASigner für mTLS");
  auto handle = parseTPMKeyHandle(keyText);
  if (!handle) return fail("failed to parse TPM handle", handle.error());
  auto signer = tpmcrypto::LoadTPMSignerWithTPM(tpm, tpmDevice, *handle);
  if (!signer) return fail("failed to load TPM signer", signer.error());

  auto certText = readFile(cfg.CertFile);
  if (!certText) return fail("failed to read certificate", certText.error());
  auto blocks = pemBlocks(*certText);
  if (blocks.empty()) return fail("failed to decode certificate PEM");
  auto leaf = parseCertificate(blocks.front().der);
  if (!leaf) return fail("failed to parse certificate", leaf.error());
  // Only the leaf is presented, whatever else the file holds.
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(*leaf));

  const tpmcrypto::RSAPublicKey pub = signer->Public();
  auto key = makeExternalRSAKey(std::make_shared<TPMKeySigner>(std::move(*signer)), pub.N, pub.E);
  if (!key) return fail("failed to load TPM signer", key.error());

  auto pool = loadCAPool(cfg.CAFile);
  if (!pool) return tl::unexpected(pool.error());
  auto built = buildConfig(std::move(chain), std::move(*key), std::move(*pool), host, local, cfg.InsecureLocalGateway);
  if (!built) return built;
  logLine("✅ TLS-Konfiguration mit TPM-Key geladen");
  return built;
}

}  // namespace

Result<uint32_t> parseTPMKeyHandle(std::string_view keyFileContent) {
  std::string_view rest = keyFileContent;
  if (rest.starts_with(kTPMKeyPrefix)) rest.remove_prefix(kTPMKeyPrefix.size());
  rest = trimASCIISpace(rest);
  int base = 10;
  std::string_view digits = rest;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    digits = rest.substr(2);
  }
  // Worded as the standard unsigned-integer parser words them.
  auto syntax = [&] { return fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", goQuote(digits))); };
  if (digits.empty()) return syntax();
  for (char c : digits)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return syntax();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<uint32_t>::max())
    return fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", goQuote(digits)));
  if (ec != std::errc() || end != digits.data() + digits.size()) return syntax();
  return static_cast<uint32_t>(value);
}

Result<std::shared_ptr<const TLSConfig>> loadTLSConfig(const Config& cfg, std::string_view host, bool local,
                                                       const tpmcrypto::TPM& tpm, const std::string& tpmDevice) {
  if (cfg.TPMEnabled()) {
    auto keyText = readFile(cfg.KeyFile);
    if (keyText && std::string_view(*keyText).starts_with(kTPMKeyPrefix))
      return loadWithTPMKey(cfg, *keyText, host, local, tpm, tpmDevice);
  }
  auto pair = loadPEMKeyPair(cfg.CertFile, cfg.KeyFile);
  if (!pair) return fail("failed to load certificate", pair.error());
  auto pool = loadCAPool(cfg.CAFile);
  if (!pool) return tl::unexpected(pool.error());
  return buildConfig(std::move(pair->first), std::move(pair->second), std::move(*pool), host, local,
                     cfg.InsecureLocalGateway);
}

}  // namespace orvella
