// The system's own cryptography: CNG (bcrypt) for SHA-256 and ECDSA; the
// keys and signatures it is given are the ones the shared parser accepted.
#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/sha256_blocks.h"

namespace platform {
namespace {

constexpr std::size_t kCoordinate = 32;  // P-256: x, y, r and s are 32 bytes each

}  // namespace

// The processor's SHA instructions when it has them (CNG's own hash under
// Wine reads far slower than the disk), CNG's hash otherwise.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool instructions = false;
  std::uint32_t words[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t pending[64] = {};
  std::size_t pendingBytes = 0;
  std::uint64_t totalBytes = 0;
};

Sha256::Sha256() : state_(new State) {
  state_->instructions = HasShaInstructions();
  if (state_->instructions) return;
  if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0)
    BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  State& s = *state_;
  if (s.instructions) {
    s.totalBytes += size;
    if (s.pendingBytes > 0) {
      const std::size_t take = std::min(size, sizeof s.pending - s.pendingBytes);
      std::memcpy(s.pending + s.pendingBytes, bytes, take);
      s.pendingBytes += take;
      bytes += take;
      size -= take;
      if (s.pendingBytes < sizeof s.pending) return;
      Sha256Blocks(s.words, s.pending, 1);
      s.pendingBytes = 0;
    }
    Sha256Blocks(s.words, bytes, size / 64);
    s.pendingBytes = size % 64;
    std::memcpy(s.pending, bytes + size - s.pendingBytes, s.pendingBytes);
    return;
  }
  while (size > 0 && s.hash != nullptr) {
    const ULONG part = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    BCryptHashData(s.hash, const_cast<UCHAR*>(bytes), part, 0);
    bytes += part;
    size -= part;
  }
}

Digest Sha256::Finish() {
  Digest digest{};
  State& s = *state_;
  if (!s.instructions) {
    if (s.hash != nullptr) BCryptFinishHash(s.hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
  }
  // The padding: one bit, zeros, the length in bits, to a whole block.
  std::uint8_t tail[128] = {};
  std::memcpy(tail, s.pending, s.pendingBytes);
  tail[s.pendingBytes] = 0x80;
  const std::size_t tailBytes = s.pendingBytes < 56 ? 64 : 128;
  const std::uint64_t bits = s.totalBytes * 8;
  for (int i = 0; i < 8; ++i) tail[tailBytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  Sha256Blocks(s.words, tail, tailBytes / 64);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(s.words[i] >> (24 - 8 * k));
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
