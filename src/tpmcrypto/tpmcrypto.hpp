#pragma once
// A signer for an RSA key that lives in the TPM: it knows the key's public half and produces
// signatures by sending digests to the TPM (TPM2_Sign). It creates no keys and touches no files.
//
// Devices: a name beginning with "/" is a TPM character device ("/dev/tpmrm0"); any other
// non-empty name is a TCTI configuration handed to the TCTI loader as it stands
// ("swtpm:host=127.0.0.1,port=2321", "tabrmd:bus_type=session"), which is how tests reach a
// software TPM. An empty name means "/dev/tpmrm0", and "/dev/tpm0" when that cannot be opened.
//
// Threading: a TPMRSASigner is immutable after loading and may sign from several threads at
// once; every call opens and closes its own channel. Through "/dev/tpm0", which the kernel lets
// only one user open, a concurrent call fails to open the device.
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace orvella::tpmcrypto {

inline constexpr const char* kResourceManagedDevice = "/dev/tpmrm0";
inline constexpr const char* kRawDevice = "/dev/tpm0";

// An open command channel to a TPM; destroying it closes the channel.
class Channel {
 public:
  virtual ~Channel() = default;
};

// Access to a TPM, replaceable so that tests can hand in their own.
class TPM {
 public:
  virtual ~TPM() = default;
  // Opens a channel to the device (see the naming rules above).
  virtual Result<std::unique_ptr<Channel>> Open(const std::string& devicePath) const = 0;
  // The public area of the object at handle (TPM2_ReadPublic). channel comes from this TPM's Open.
  virtual Result<TPM2B_PUBLIC> ReadPublic(Channel& channel, uint32_t handle) const = 0;
};

// The TPM behind the kernel's device nodes (or a TCTI configuration), through tpm2-tss ESYS.
class RealTPM final : public TPM {
 public:
  Result<std::unique_ptr<Channel>> Open(const std::string& devicePath) const override;
  Result<TPM2B_PUBLIC> ReadPublic(Channel& channel, uint32_t handle) const override;
};

// The shared RealTPM instance (it has no state).
const TPM& realTPM();

// An RSA public key: big-endian modulus without leading zero bytes, and the public exponent.
struct RSAPublicKey {
  std::vector<uint8_t> N;
  uint32_t E = 0;
};

// Hash functions a signer may be asked to sign for; the digest is always computed by the caller.
enum class Hash { None, MD5, SHA1, SHA224, SHA256, SHA384, SHA512, MD5SHA1 };

struct SignerOpts {
  Hash HashFunc = Hash::None;
  // RSASSA-PSS with a salt as long as the digest (what TLS requires) instead of PKCS#1 v1.5.
  bool PSS = false;
};

// The TPM hash algorithm used for a signature: SHA-1, SHA-384 and SHA-512 map to their TPM
// algorithms, everything else (SHA-256, none, MD5, ...) to TPM_ALG_SHA256.
TPM2_ALG_ID tpmHashAlgorithm(Hash hash);

// A public area in key form: the RSA key, or only the type for other valid keys (ECC).
struct ConvertedPublic {
  TPM2_ALG_ID type = TPM2_ALG_NULL;
  RSAPublicKey rsa;  // set when type is TPM2_ALG_RSA
};
// Converts a public area by the TPM 2.0 rules: RSA modulus from the unique field, exponent from
// the parameters with 0 standing for 65537. Keyed-hash and symmetric objects have no public key.
Result<ConvertedPublic> convertPublicArea(const TPM2B_PUBLIC& pub);

class TPMRSASigner {
 public:
  std::string TPMDevice;  // empty: "/dev/tpmrm0", then "/dev/tpm0"
  uint32_t Handle = 0;    // persistent handle of the key
  RSAPublicKey PubKey;    // read from the TPM when the signer was loaded

  const RSAPublicKey& Public() const { return PubKey; }

  // Signs a digest the caller has already computed with opts.HashFunc; nothing is hashed again.
  // The key is authorised with an empty password. The result is as long as the modulus.
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) const;
};

// Reads the public half of the RSA key at handle through tpm and returns a signer for it.
// Errors: "cannot open TPM: <cause>", "cannot read public key: <cause>", a conversion error as it
// stands, "TPM key is not RSA".
Result<TPMRSASigner> LoadTPMSignerWithTPM(const TPM& tpm, const std::string& devicePath, uint32_t handle);

}  // namespace orvella::tpmcrypto
