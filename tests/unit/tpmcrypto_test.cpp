#include "tpmcrypto/tpmcrypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <thread>

#include "support/tls.hpp"
#include "swtpm_fixture.hpp"

namespace orvella::tpmcrypto {
namespace {

using orvella::testing::SoftwareTPM;

constexpr uint32_t kRSAHandle = 0x81000000;
constexpr uint32_t kECCHandle = 0x81000001;
constexpr uint32_t kDecryptOnlyHandle = 0x81000002;
constexpr uint32_t kEmptyHandle = 0x81000010;

TEST(TPMHashAlgorithm, MapsHashFunctionsToTPMAlgorithms) {
  const std::pair<Hash, TPM2_ALG_ID> cases[] = {
      {Hash::SHA1, 0x0004}, {Hash::SHA384, 0x000C}, {Hash::SHA512, 0x000D}, {Hash::SHA256, 0x000B},
      {Hash::None, 0x000B}, {Hash::MD5, 0x000B},    {Hash::SHA224, 0x000B}, {Hash::MD5SHA1, 0x000B},
  };
  for (auto [hash, alg] : cases) EXPECT_EQ(tpmHashAlgorithm(hash), alg) << static_cast<int>(hash);
}

TPM2B_PUBLIC rsaPublic(std::vector<uint8_t> modulus, uint32_t exponent) {
  TPM2B_PUBLIC pub{};
  pub.publicArea.type = TPM2_ALG_RSA;
  pub.publicArea.parameters.rsaDetail.exponent = exponent;
  pub.publicArea.unique.rsa.size = static_cast<UINT16>(modulus.size());
  std::copy(modulus.begin(), modulus.end(), pub.publicArea.unique.rsa.buffer);
  return pub;
}

TPM2B_PUBLIC eccPublic() {
  TPM2B_PUBLIC pub{};
  pub.publicArea.type = TPM2_ALG_ECC;
  pub.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  return pub;
}

TEST(ConvertPublicArea, ReadsRSAKeysAndRejectsKeysWithoutPublicKey) {
  auto withDefault = convertPublicArea(rsaPublic({0x00, 0xC1, 0x02}, 0));
  ASSERT_TRUE(withDefault) << withDefault.error().text();
  EXPECT_EQ(withDefault->type, TPM2_ALG_RSA);
  EXPECT_EQ(withDefault->rsa.E, 65537u) << "exponent 0 stands for 65537";
  EXPECT_EQ(withDefault->rsa.N, (std::vector<uint8_t>{0xC1, 0x02}));

  auto explicitExponent = convertPublicArea(rsaPublic({0xC1}, 3));
  ASSERT_TRUE(explicitExponent);
  EXPECT_EQ(explicitExponent->rsa.E, 3u);

  auto ecc = convertPublicArea(eccPublic());
  ASSERT_TRUE(ecc);
  EXPECT_EQ(ecc->type, TPM2_ALG_ECC);

  TPM2B_PUBLIC keyedHash{};
  keyedHash.publicArea.type = TPM2_ALG_KEYEDHASH;
  auto bad = convertPublicArea(keyedHash);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported public key type 0x0008");

  EXPECT_FALSE(convertPublicArea(rsaPublic({}, 0)));
}

// A TPM that answers from a script and counts open channels.
class ScriptedTPM : public TPM {
 public:
  std::optional<Error> openError;
  Result<TPM2B_PUBLIC> publicArea = fail("not scripted");
  mutable std::string openedPath;
  mutable uint32_t readHandle = 0;
  mutable int openChannels = 0;
  mutable int readCalls = 0;

  class CountedChannel : public Channel {
   public:
    explicit CountedChannel(int& open) : open_(open) { ++open_; }
    ~CountedChannel() override { --open_; }

   private:
    int& open_;
  };

  Result<std::unique_ptr<Channel>> Open(const std::string& devicePath) const override {
    openedPath = devicePath;
    if (openError) return tl::unexpected(*openError);
    return std::unique_ptr<Channel>(std::make_unique<CountedChannel>(openChannels));
  }
  Result<TPM2B_PUBLIC> ReadPublic(Channel&, uint32_t handle) const override {
    ++readCalls;
    readHandle = handle;
    return publicArea;
  }
};

TEST(LoadTPMSignerWithTPM, ReportsEachStepAndClosesTheChannel) {
  struct Case {
    const char* name;
    std::optional<Error> openError;
    Result<TPM2B_PUBLIC> publicArea;
    std::string wantError;
  } cases[] = {
      {"open fails", Error("open /dev/x", Error("permission denied")), eccPublic(),
       "cannot open TPM: open /dev/x: permission denied"},
      {"no object", std::nullopt, fail("tpm:handle(1):the handle is not correct for the use"),
       "cannot read public key: tpm:handle(1):the handle is not correct for the use"},
      {"ecc key", std::nullopt, eccPublic(), "TPM key is not RSA"},
      {"conversion error unchanged", std::nullopt, rsaPublic({}, 0), "RSA public key has an empty modulus"},
  };
  for (auto& c : cases) {
    ScriptedTPM tpm;
    tpm.openError = c.openError;
    tpm.publicArea = c.publicArea;
    auto signer = LoadTPMSignerWithTPM(tpm, "/dev/x", kRSAHandle);
    ASSERT_FALSE(signer) << c.name;
    EXPECT_EQ(signer.error().text(), c.wantError) << c.name;
    EXPECT_EQ(tpm.openChannels, 0) << c.name;
    if (c.openError) {
      EXPECT_EQ(tpm.readCalls, 0) << c.name;
    }
  }

  ScriptedTPM tpm;
  tpm.publicArea = rsaPublic({0xC1, 0x02, 0x03}, 0);
  auto signer = LoadTPMSignerWithTPM(tpm, "", kRSAHandle);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(tpm.openedPath, "");
  EXPECT_EQ(tpm.readHandle, kRSAHandle);
  EXPECT_EQ(tpm.openChannels, 0);
  EXPECT_EQ(signer->TPMDevice, "");
  EXPECT_EQ(signer->Handle, kRSAHandle);
  EXPECT_EQ(signer->Public().N, (std::vector<uint8_t>{0xC1, 0x02, 0x03}));
  EXPECT_EQ(signer->Public().E, 65537u);
}

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Without TPM device nodes the default order is visible in the error: the raw node's result is
// returned after the resource-managed node failed, and a named device never falls back.
TEST(RealTPMDevices, DefaultOrderEndsWithTheRawNodeAndNamedDevicesDoNotFallBack) {
  if (exists(kResourceManagedDevice) || exists(kRawDevice)) GTEST_SKIP() << "this machine has a TPM device node";

  auto opened = realTPM().Open("");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open /dev/tpm0: no such file or directory");

  auto loaded = LoadTPMSignerWithTPM(realTPM(), "", kRSAHandle);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "cannot open TPM: open /dev/tpm0: no such file or directory");

  const uint8_t digest[32] = {};
  TPMRSASigner byDefault{.TPMDevice = "", .Handle = kRSAHandle, .PubKey = {}};
  auto sig = byDefault.Sign(digest, {.HashFunc = Hash::SHA256, .PSS = false});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), "cannot open TPM device: open /dev/tpm0: no such file or directory");

  TPMRSASigner named{.TPMDevice = "/dev/orvella-no-tpm", .Handle = kRSAHandle, .PubKey = {}};
  sig = named.Sign(digest, {.HashFunc = Hash::SHA256, .PSS = false});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), "cannot open TPM device: open /dev/orvella-no-tpm: no such file or directory");
}

// ---------------------------------------------------------------------------------------------
// Against a software TPM.

class SoftwareTPMSigner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = orvella::testing::softwareTPMMissing();
    if (!missing_.empty()) return;
    auto tpm = SoftwareTPM::start();
    ASSERT_TRUE(tpm) << tpm.error().text();
    tpm_ = std::move(*tpm);
    for (auto [handle, alg, attrs] :
         {std::tuple{kRSAHandle, "rsa2048", ""}, std::tuple{kECCHandle, "ecc256", ""},
          std::tuple{kDecryptOnlyHandle, "rsa2048", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt"}}) {
      auto st = tpm_->createPersistentKey(handle, alg, attrs);
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  static void TearDownTestSuite() { tpm_.reset(); }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_TRUE(tpm_);
  }

  static TPMRSASigner load(uint32_t handle) {
    auto signer = LoadTPMSignerWithTPM(realTPM(), tpm_->tcti(), handle);
    EXPECT_TRUE(signer) << signer.error().text();
    return signer ? *signer : TPMRSASigner{};
  }

  static inline std::string missing_;
  static inline std::unique_ptr<SoftwareTPM> tpm_;
};

std::vector<uint8_t> digestOf(const char* mdName, std::string_view data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(mdName), nullptr);
  out.resize(len);
  return out;
}

// Verifies with OpenSSL's own RSA: PKCS#1 v1.5, or PSS with the salt exactly as long as the digest.
bool verifies(const RSAPublicKey& pub, const char* mdName, const std::vector<uint8_t>& digest,
              const std::vector<uint8_t>& sig, bool pss) {
  auto key = makeRSAPublicKey(pub.N, pub.E);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->get(), nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(mdName)) > 0 &&
            (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST_F(SoftwareTPMSigner, SignsPKCS1AndPSSDigestsThatVerifyAgainstThePublicKey) {
  TPMRSASigner signer = load(kRSAHandle);
  EXPECT_EQ(signer.Handle, kRSAHandle);
  EXPECT_EQ(signer.TPMDevice, tpm_->tcti());
  EXPECT_EQ(signer.Public().N.size(), 256u);
  EXPECT_EQ(signer.Public().E, 65537u);

  const struct {
    Hash hash;
    const char* md;
    bool pss;
  } cases[] = {
      {Hash::SHA1, "SHA1", false},
      {Hash::SHA256, "SHA256", false},
      {Hash::SHA384, "SHA384", false},
      {Hash::SHA512, "SHA512", false},
      {Hash::SHA256, "SHA256", true},
      {Hash::SHA384, "SHA384", true},
      {Hash::SHA512, "SHA512", true},
      // No hash and MD5 both sign as SHA-256.
      {Hash::None, "SHA256", false},
      {Hash::MD5, "SHA256", false},
  };
  for (const auto& c : cases) {
    auto digest = digestOf(c.md, "message to sign");
    auto sig = signer.Sign(digest, {.HashFunc = c.hash, .PSS = c.pss});
    ASSERT_TRUE(sig) << c.md << " pss=" << c.pss << ": " << sig.error().text();
    EXPECT_EQ(sig->size(), signer.Public().N.size());
    EXPECT_TRUE(verifies(signer.Public(), c.md, digest, *sig, c.pss)) << c.md << " pss=" << c.pss;
    // A signature must not verify for another message.
    EXPECT_FALSE(verifies(signer.Public(), c.md, digestOf(c.md, "other"), *sig, c.pss)) << c.md;
  }
}

TEST_F(SoftwareTPMSigner, LoadingFailsForMissingAndNonRSAKeys) {
  auto ecc = LoadTPMSignerWithTPM(realTPM(), tpm_->tcti(), kECCHandle);
  ASSERT_FALSE(ecc);
  EXPECT_EQ(ecc.error().text(), "TPM key is not RSA");

  auto none = LoadTPMSignerWithTPM(realTPM(), tpm_->tcti(), kEmptyHandle);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("cannot read public key: ")) << none.error().text();
}

TEST_F(SoftwareTPMSigner, TPMRefusalsAreSignCommandFailures) {
  TPMRSASigner decryptOnly = load(kDecryptOnlyHandle);
  auto sig = decryptOnly.Sign(digestOf("SHA256", "x"), {.HashFunc = Hash::SHA256, .PSS = false});
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().text().starts_with("TPM sign command failed: ")) << sig.error().text();

  TPMRSASigner signer = load(kRSAHandle);
  sig = signer.Sign(digestOf("SHA1", "x"), {.HashFunc = Hash::SHA256, .PSS = false});  // 20 bytes for SHA-256
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().text().starts_with("TPM sign command failed: ")) << sig.error().text();

  TPMRSASigner gone = signer;
  gone.Handle = kEmptyHandle;
  sig = gone.Sign(digestOf("SHA256", "x"), {.HashFunc = Hash::SHA256, .PSS = false});
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().text().starts_with("TPM sign command failed: ")) << sig.error().text();
}

TEST_F(SoftwareTPMSigner, SignsFromSeveralThreadsAtOnce) {
  const TPMRSASigner signer = load(kRSAHandle);
  constexpr int kThreads = 4;
  std::vector<std::vector<uint8_t>> digests, sigs(kThreads);
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) digests.push_back(digestOf("SHA256", "message " + std::to_string(i)));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto sig = signer.Sign(digests[i], {.HashFunc = Hash::SHA256, .PSS = i % 2 == 1});
        if (sig)
          sigs[i] = *sig;
        else
          errors[i] = sig.error().text();
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_TRUE(verifies(signer.Public(), "SHA256", digests[i], sigs[i], i % 2 == 1)) << i;
  }
}

}  // namespace
}  // namespace orvella::tpmcrypto
