// The system's own cryptography: CNG (bcrypt) for SHA-256 and ECDSA,
// crypt32 for the PEM and DER decoding.
#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

const char kBegin[] = "-----BEGIN PUBLIC KEY-----";
const char kEnd[] = "-----END PUBLIC KEY-----";
constexpr std::size_t kCoordinate = 32;  // P-256: r and s are 32 bytes each

// DER decoded into memory of its own; null when it is no such object.
template <class T>
std::unique_ptr<T, decltype(&LocalFree)> Decode(LPCSTR type, const BYTE* data, DWORD size) {
  void* decoded = nullptr;
  DWORD length = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &length))
    decoded = nullptr;
  return std::unique_ptr<T, decltype(&LocalFree)>(static_cast<T*>(decoded), &LocalFree);
}

// A little-endian integer of the signature as the 32 big-endian bytes CNG takes.
bool BigEndianCoordinate(const CRYPT_UINT_BLOB& value, BYTE* out) {
  std::size_t length = value.cbData;
  while (length > 0 && value.pbData[length - 1] == 0) --length;  // leading zeros of the number
  if (length > kCoordinate) return false;
  std::memset(out, 0, kCoordinate);
  for (std::size_t i = 0; i < length; ++i) out[kCoordinate - 1 - i] = value.pbData[i];
  return true;
}

std::string KindName(const char* oid) {
  if (std::strcmp(oid, szOID_RSA_RSA) == 0) return "RSA";
  if (std::strcmp(oid, "1.3.101.112") == 0) return "Ed25519";
  if (std::strcmp(oid, "1.3.101.113") == 0) return "Ed448";
  if (std::strcmp(oid, szOID_ECC_PUBLIC_KEY) == 0) return "ECDSA over another curve";
  return std::string("of another kind: ") + oid;
}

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

struct TrustedKeys::Keys {
  std::vector<BCRYPT_KEY_HANDLE> keys;
  std::vector<std::string> fingerprints;
  ~Keys() {
    for (BCRYPT_KEY_HANDLE key : keys) BCryptDestroyKey(key);
  }
};

TrustedKeys::TrustedKeys() : keys_(new Keys) {}
TrustedKeys::~TrustedKeys() = default;
std::size_t TrustedKeys::size() const { return keys_->keys.size(); }
std::string TrustedKeys::Fingerprint(std::size_t index) const { return keys_->fingerprints.at(index); }

bool TrustedKeys::Load(const std::string& pem, std::string& error) {
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) {
      error = "a public key without its end line";
      return false;
    }
    const std::string block = pem.substr(at, end + sizeof kEnd - 1 - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr)) {
      error = "a public key whose text is not base64";
      return false;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                         &size, nullptr, nullptr);
    der.resize(size);
    auto info = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der.data(), size);
    if (!info) {
      error = "a public key that cannot be read (not a SubjectPublicKeyInfo)";
      return false;
    }
    const char* algorithm = info->Algorithm.pszObjId;
    bool p256 = std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0;
    if (p256) {
      // The curve is the algorithm's parameter, an object identifier.
      auto curve = Decode<char*>(X509_OBJECT_IDENTIFIER, info->Algorithm.Parameters.pbData,
                                 info->Algorithm.Parameters.cbData);
      p256 = curve && std::strcmp(*curve, szOID_ECC_CURVE_P256) == 0;
    }
    if (!p256) {
      error = "a key that is not ECDSA over P-256 (" + KindName(algorithm) + ")";
      return false;
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &key)) {
      error = "a public key the system cannot import";
      return false;
    }
    Sha256 hash;
    hash.Update(der.data(), der.size());
    keys_->keys.push_back(key);
    keys_->fingerprints.push_back(Hex(hash.Finish()));
  }
  if (keys_->keys.empty()) {
    error = "no public key (-----BEGIN PUBLIC KEY-----)";
    return false;
  }
  return true;
}

std::string TrustedKeys::Verify(const Digest& digest, const std::vector<std::uint8_t>& signature) const {
  if (signature.empty()) return "";
  // DER's two integers as CNG's r and s, 32 bytes each, big-endian.
  auto decoded = Decode<CERT_ECC_SIGNATURE>(X509_ECC_SIGNATURE, signature.data(), static_cast<DWORD>(signature.size()));
  if (!decoded) return "";
  BYTE rs[2 * kCoordinate];
  if (!BigEndianCoordinate(decoded->r, rs) || !BigEndianCoordinate(decoded->s, rs + kCoordinate)) return "";
  for (std::size_t i = 0; i < keys_->keys.size(); ++i) {
    Digest copy = digest;
    if (BCryptVerifySignature(keys_->keys[i], nullptr, copy.data(), static_cast<ULONG>(copy.size()), rs, sizeof rs,
                              0) == 0)
      return keys_->fingerprints[i];
  }
  return "";
}

bool SignDigest(const std::string&, const Digest&, std::vector<std::uint8_t>&, std::string& error) {
  error = "signing needs the native tvf (Linux), with OpenSSL";
  return false;
}

}  // namespace platform
