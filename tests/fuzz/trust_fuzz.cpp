// The strict parser of keys and signatures against OpenSSL's verdict. The
// first byte says what the rest is: a DER signature, a DER public key, or a
// keys file's PEM text.
//  - A signature we accept, OpenSSL reads as the same DER (nothing after it,
//    its own encoding byte for byte) with r and s in range; one that OpenSSL
//    reads so, we accept.
//  - A key we accept, OpenSSL reads, naming it by the same fingerprint; a key
//    that is OpenSSL's own canonical form of a P-256 key, we accept.
//  - Every key a PEM text gives us is a point OpenSSL takes.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/signature.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// OpenSSL's strict reading of a signature: it parses, re-encodes to the same
// bytes, and r and s lie in [1, n - 1].
bool OpenSslStrictSignature(const std::uint8_t* data, std::size_t size) {
  const unsigned char* at = data;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size));
  if (sig == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  bool strict = at == data + size && length == static_cast<int>(size) && std::memcmp(der, data, size) == 0;
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  for (const BIGNUM* value : {ECDSA_SIG_get0_r(sig), ECDSA_SIG_get0_s(sig)})
    strict = strict && !BN_is_negative(value) && !BN_is_zero(value) && BN_cmp(value, order) < 0;
  BN_free(order);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return strict;
}

// OpenSSL's canonical DER of the key it reads from `data`; empty when it reads none.
std::vector<std::uint8_t> OpenSslKey(const std::uint8_t* data, std::size_t size) {
  const unsigned char* at = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &at, static_cast<long>(size));
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> canonical;
  if (length > 0) canonical.assign(der, der + length);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return canonical;
}

std::string Fingerprint(const std::uint8_t* der, std::size_t size) {
  platform::Sha256 hash;
  hash.Update(der, size);
  return platform::Hex(hash.Finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 0) {
    platform::P256Signature rs;
    Check(platform::der::ParseSignature(data, size, rs) == OpenSslStrictSignature(data, size));
  } else if (kind == 1) {
    platform::P256Key key;
    std::string error;
    const bool ours = platform::der::ParsePublicKey(data, size, key, error);
    const std::vector<std::uint8_t> theirs = OpenSslKey(data, size);
    if (ours) {
      const auto canonical = platform::der::CanonicalPublicKey(key);
      Check(!theirs.empty());
      Check(Fingerprint(theirs.data(), theirs.size()) == Fingerprint(canonical.data(), canonical.size()));
    }
    // The input is OpenSSL's own form of a P-256 key: it must be ours too.
    static const std::uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                                           0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    if (theirs.size() == platform::kP256SpkiSize && std::memcmp(theirs.data(), kPrefix, sizeof kPrefix) == 0 &&
        size >= theirs.size() && std::memcmp(theirs.data(), data, theirs.size()) == 0)
      Check(ours);
  } else {
    std::vector<platform::P256Key> keys;
    std::string error;
    if (platform::der::ParsePublicKeysPem(std::string(reinterpret_cast<const char*>(data), size), keys, error))
      for (const platform::P256Key& key : keys) {
        const auto canonical = platform::der::CanonicalPublicKey(key);
        Check(!OpenSslKey(canonical.data(), canonical.size()).empty());
      }
  }
  return 0;
}
