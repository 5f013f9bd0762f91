#include "tpmcrypto/tpmcrypto.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace orvella::tpmcrypto {
namespace {

// The TPM libraries are loaded when a TPM is first opened, not with the program: a screen
// without a TPM never maps them (five libraries with what they pull in).
struct Tss2 {
  decltype(&Esys_Initialize) initialize = nullptr;
  decltype(&Esys_Finalize) finalize = nullptr;
  decltype(&Esys_Free) free = nullptr;
  decltype(&Esys_TR_FromTPMPublic) fromTPMPublic = nullptr;
  decltype(&Esys_ReadPublic) readPublic = nullptr;
  decltype(&Esys_Sign) sign = nullptr;
  decltype(&Tss2_TctiLdr_Initialize) tctiInitialize = nullptr;
  decltype(&Tss2_TctiLdr_Finalize) tctiFinalize = nullptr;
  decltype(&Tss2_RC_Decode) decode = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F& out) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) return false;
  static_assert(sizeof(out) == sizeof(symbol));
  std::memcpy(&out, &symbol, sizeof(out));
  return true;
}

Result<Tss2> loadTss2() {
  Tss2 api;
  // The libraries stay loaded for the rest of the run once a TPM was used.
  void* esys = ::dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_LOCAL);
  void* tctildr = esys ? ::dlopen("libtss2-tctildr.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
  void* rc = tctildr ? ::dlopen("libtss2-rc.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!rc) {
    const char* why = ::dlerror();
    return fail("load TPM library", Error(why ? why : "unknown error"));
  }
  const bool bound = bind(esys, "Esys_Initialize", api.initialize) && bind(esys, "Esys_Finalize", api.finalize) &&
                     bind(esys, "Esys_Free", api.free) && bind(esys, "Esys_TR_FromTPMPublic", api.fromTPMPublic) &&
                     bind(esys, "Esys_ReadPublic", api.readPublic) && bind(esys, "Esys_Sign", api.sign) &&
                     bind(tctildr, "Tss2_TctiLdr_Initialize", api.tctiInitialize) &&
                     bind(tctildr, "Tss2_TctiLdr_Finalize", api.tctiFinalize) &&
                     bind(rc, "Tss2_RC_Decode", api.decode);
  if (!bound) {
    const char* why = ::dlerror();
    return fail("load TPM library", Error(why ? why : "missing symbol"));
  }
  return api;
}

// The TCTI loader opens a transport's module with dlopen and closes it with dlclose. The dynamic
// loader serialises those itself, but through a lock of its own that the thread sanitizer cannot
// see (it reports the loader's bookkeeping as a race between two threads closing channels); one
// lock of ours around both makes the order visible. Channels are opened and closed rarely.
std::mutex tctiLoaderMutex;

// Loaded once; every caller afterwards gets the same answer, also a failure.
Result<const Tss2*> tss2() {
  static const Result<Tss2> api = loadTss2();
  if (!api) return tl::unexpected(api.error());
  return &*api;
}

// Only called once the libraries are loaded (every TSS2 return code comes from them).
Error tssError(TSS2_RC rc) {
  auto api = tss2();
  const char* text = api ? (*api)->decode(rc) : nullptr;
  return Error(text ? std::string(text) : fmt::format("TSS2 error 0x{:x}", rc));
}

// One ESYS context over its own TCTI; both are released together.
class EsysChannel final : public Channel {
 public:
  EsysChannel(const Tss2& api, TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : api_(api), tcti_(tcti), esys_(esys) {}
  EsysChannel(const EsysChannel&) = delete;
  EsysChannel& operator=(const EsysChannel&) = delete;
  ~EsysChannel() override {
    api_.finalize(&esys_);
    std::lock_guard<std::mutex> lock(tctiLoaderMutex);
    api_.tctiFinalize(&tcti_);
  }
  const Tss2& api() const { return api_; }
  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  const Tss2& api_;
  TSS2_TCTI_CONTEXT* tcti_;
  ESYS_CONTEXT* esys_;
};

Result<std::unique_ptr<EsysChannel>> openDevice(const std::string& device) {
  std::string conf;
  if (device.starts_with("/")) {
    // The TCTI's own failure texts do not say which node was missing or refused; opening the
    // node once here gives the operating system's answer in the usual "open <path>: ..." form.
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(pathError("open", device, errno));
    ::close(fd);
    conf = "device:" + device;
  } else {
    conf = device;
  }
  auto api = tss2();
  if (!api) return fail("open " + device, api.error());
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  {
    std::lock_guard<std::mutex> lock(tctiLoaderMutex);
    if (TSS2_RC rc = (*api)->tctiInitialize(conf.c_str(), &tcti); rc != TSS2_RC_SUCCESS)
      return fail("open " + device, tssError(rc));
  }
  ESYS_CONTEXT* esys = nullptr;
  if (TSS2_RC rc = (*api)->initialize(&esys, tcti, nullptr); rc != TSS2_RC_SUCCESS) {
    std::lock_guard<std::mutex> lock(tctiLoaderMutex);
    (*api)->tctiFinalize(&tcti);
    return fail("open " + device, tssError(rc));
  }
  return std::make_unique<EsysChannel>(**api, tcti, esys);
}

// The kernel's resource-managed node first; when it cannot be opened the raw node, whose result
// (success or error) is the answer.
Result<std::unique_ptr<EsysChannel>> openDefaultOrGiven(const std::string& device) {
  if (!device.empty()) return openDevice(device);
  if (auto ch = openDevice(kResourceManagedDevice)) return ch;
  return openDevice(kRawDevice);
}

Result<ESYS_TR> persistentObject(const EsysChannel& channel, uint32_t handle) {
  ESYS_TR obj = ESYS_TR_NONE;
  if (TSS2_RC rc = channel.api().fromTPMPublic(channel.esys(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &obj);
      rc != TSS2_RC_SUCCESS)
    return tl::unexpected(tssError(rc));
  return obj;
}

std::vector<uint8_t> withoutLeadingZeros(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* first = std::find_if(data, end, [](uint8_t b) { return b != 0; });
  return {first, end};
}

}  // namespace

Result<std::unique_ptr<Channel>> RealTPM::Open(const std::string& devicePath) const {
  auto ch = openDefaultOrGiven(devicePath);
  if (!ch) return tl::unexpected(ch.error());
  return std::unique_ptr<Channel>(std::move(*ch));
}

Result<TPM2B_PUBLIC> RealTPM::ReadPublic(Channel& channel, uint32_t handle) const {
  auto* esysChannel = dynamic_cast<EsysChannel*>(&channel);
  if (!esysChannel) return fail("channel was not opened by this TPM");
  ESYS_CONTEXT* esys = esysChannel->esys();
  const Tss2& api = esysChannel->api();
  auto obj = persistentObject(*esysChannel, handle);
  if (!obj) return tl::unexpected(obj.error());
  TPM2B_PUBLIC* pub = nullptr;
  TPM2B_NAME* name = nullptr;
  TPM2B_NAME* qualifiedName = nullptr;
  TSS2_RC rc = api.readPublic(esys, *obj, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, &name, &qualifiedName);
  if (rc != TSS2_RC_SUCCESS) return tl::unexpected(tssError(rc));
  TPM2B_PUBLIC result = *pub;
  api.free(pub);
  api.free(name);
  api.free(qualifiedName);
  return result;
}

const TPM& realTPM() {
  static const RealTPM instance;
  return instance;
}

TPM2_ALG_ID tpmHashAlgorithm(Hash hash) {
  switch (hash) {
    case Hash::SHA1:
      return TPM2_ALG_SHA1;
    case Hash::SHA384:
      return TPM2_ALG_SHA384;
    case Hash::SHA512:
      return TPM2_ALG_SHA512;
    default:
      return TPM2_ALG_SHA256;
  }
}

Result<ConvertedPublic> convertPublicArea(const TPM2B_PUBLIC& pub) {
  const TPMT_PUBLIC& area = pub.publicArea;
  ConvertedPublic out;
  out.type = area.type;
  switch (area.type) {
    case TPM2_ALG_RSA: {
      const TPM2B_PUBLIC_KEY_RSA& modulus = area.unique.rsa;
      if (modulus.size > sizeof(modulus.buffer)) return fail("RSA modulus size out of range");
      out.rsa.N = withoutLeadingZeros(modulus.buffer, modulus.size);
      if (out.rsa.N.empty()) return fail("RSA public key has an empty modulus");
      uint32_t exponent = area.parameters.rsaDetail.exponent;
      out.rsa.E = exponent == 0 ? 65537 : exponent;
      return out;
    }
    case TPM2_ALG_ECC:
      return out;
    default:
      return fail(fmt::format("unsupported public key type 0x{:04x}", area.type));
  }
}

Result<TPMRSASigner> LoadTPMSignerWithTPM(const TPM& tpm, const std::string& devicePath, uint32_t handle) {
  auto channel = tpm.Open(devicePath);
  if (!channel) return fail("cannot open TPM", channel.error());
  // The channel is closed when it goes out of scope, on every way out from here.
  auto pub = tpm.ReadPublic(**channel, handle);
  if (!pub) return fail("cannot read public key", pub.error());
  auto key = convertPublicArea(*pub);
  if (!key) return tl::unexpected(key.error());
  if (key->type != TPM2_ALG_RSA) return fail("TPM key is not RSA");
  TPMRSASigner signer;
  signer.TPMDevice = devicePath;
  signer.Handle = handle;
  signer.PubKey = std::move(key->rsa);
  return signer;
}

Result<std::vector<uint8_t>> TPMRSASigner::Sign(std::span<const uint8_t> digest, const SignerOpts& opts) const {
  auto channel = openDefaultOrGiven(TPMDevice);
  if (!channel) return fail("cannot open TPM device", channel.error());
  ESYS_CONTEXT* esys = (*channel)->esys();
  const Tss2& api = (*channel)->api();

  TPM2B_DIGEST tpmDigest{};
  if (digest.size() > sizeof(tpmDigest.buffer))
    return fail("TPM sign command failed", Error(fmt::format("digest of {} bytes is too long", digest.size())));
  tpmDigest.size = static_cast<UINT16>(digest.size());
  std::copy(digest.begin(), digest.end(), tpmDigest.buffer);

  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = opts.PSS ? TPM2_ALG_RSAPSS : TPM2_ALG_RSASSA;
  // rsassa and rsapss share one layout: the hash algorithm.
  scheme.details.any.hashAlg = tpmHashAlgorithm(opts.HashFunc);

  // The null ticket: the TPM accepts it for keys that are not restricted.
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;

  auto key = persistentObject(**channel, Handle);
  if (!key) return fail("TPM sign command failed", key.error());
  TPMT_SIGNATURE* signature = nullptr;
  TSS2_RC rc =
      api.sign(esys, *key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &tpmDigest, &scheme, &validation, &signature);
  if (rc != TSS2_RC_SUCCESS) return fail("TPM sign command failed", tssError(rc));

  const TPM2B_PUBLIC_KEY_RSA& sig = opts.PSS ? signature->signature.rsapss.sig : signature->signature.rsassa.sig;
  std::vector<uint8_t> out(sig.buffer, sig.buffer + std::min<size_t>(sig.size, sizeof(sig.buffer)));
  api.free(signature);
  // An RSA signature is exactly as long as the modulus; a TPM may drop leading zero bytes.
  if (out.size() < PubKey.N.size()) out.insert(out.begin(), PubKey.N.size() - out.size(), 0);
  return out;
}

}  // namespace orvella::tpmcrypto
