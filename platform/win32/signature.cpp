// The system's own cryptography: CNG (bcrypt) for SHA-256 and ECDSA; the
// keys and signatures it is given are the ones the shared parser accepted.
#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace platform {
namespace {

constexpr std::size_t kCoordinate = 32;  // P-256: x, y, r and s are 32 bytes each

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(new State) {
  if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0)
    BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const UCHAR*>(const_cast<void*>(data));
  while (size > 0 && state_->hash != nullptr) {
    const ULONG part = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, const_cast<UCHAR*>(bytes), part, 0);
    bytes += part;
    size -= part;
  }
}

Digest Sha256::Finish() {
  Digest digest{};
  if (state_->hash != nullptr) BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

namespace {

// The key as CNG's own object, from its point.
BCRYPT_KEY_HANDLE ImportKey(const P256Key& key) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) return nullptr;
  BYTE blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, static_cast<ULONG>(kCoordinate)};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, key.x.data(), kCoordinate);
  std::memcpy(blob + sizeof header + kCoordinate, key.y.data(), kCoordinate);
  BCRYPT_KEY_HANDLE imported = nullptr;
  if (BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &imported, blob, sizeof blob, 0) != 0)
    imported = nullptr;
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return imported;
}

}  // namespace

bool CanImportP256(const P256Key& key) {
  BCRYPT_KEY_HANDLE imported = ImportKey(key);
  if (imported == nullptr) return false;
  BCryptDestroyKey(imported);
  return true;
}

bool VerifyP256(const P256Key& key, const Digest& digest, const P256Signature& signature) {
  BCRYPT_KEY_HANDLE imported = ImportKey(key);
  if (imported == nullptr) return false;
  // CNG takes r and s as they were checked, 32 bytes each.
  Digest hash = digest;
  P256Signature rs = signature;
  const bool good = BCryptVerifySignature(imported, nullptr, hash.data(), static_cast<ULONG>(hash.size()), rs.data(),
                                          static_cast<ULONG>(rs.size()), 0) == 0;
  BCryptDestroyKey(imported);
  return good;
}

bool SignDigest(const std::string&, const Digest&, std::vector<std::uint8_t>&, std::string& error) {
  error = "signing needs the native tvf (Linux), with OpenSSL";
  return false;
}

}  // namespace platform
