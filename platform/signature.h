// A maker's signature on a package: SHA-256 of the whole file, signed with
// ECDSA over P-256, DER-encoded (what `openssl dgst -sha256 -sign` writes),
// checked against trusted public keys given as PEM text.
//
// The keys and the signatures are parsed here, strictly and once for both
// builds; the platform's own cryptography only hashes and verifies
// (OpenSSL's libcrypto natively, CNG on Windows), so that the same input gives
// the same verdict and the same fingerprint everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of bytes given as they come.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, std::size_t size);
  Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Hex(const std::uint8_t* bytes, std::size_t size);
inline std::string Hex(const Digest& digest) { return Hex(digest.data(), digest.size()); }

// A P-256 public key: its point, both coordinates big-endian.
struct P256Key {
  std::array<std::uint8_t, 32> x{}, y{};
};

// An ECDSA signature's r then s, 32 bytes each, big-endian.
using P256Signature = std::array<std::uint8_t, 64>;

// The size of the canonical SubjectPublicKeyInfo of a P-256 key (named
// curve, uncompressed point): what a fingerprint hashes.
constexpr std::size_t kP256SpkiSize = 91;

// Strict parsing, shared by both builds.
namespace der {

// A DER SubjectPublicKeyInfo of an ECDSA P-256 key with the named curve and
// an uncompressed point on the curve. Lengths in long form are read (OpenSSL
// reads them); bytes after the key are not part of it. False with the reason
// ("a key that is not ECDSA over P-256 (RSA)", ...).
bool ParsePublicKey(const std::uint8_t* data, std::size_t size, P256Key& key, std::string& error);

// The key's canonical DER SubjectPublicKeyInfo (what `openssl pkey -pubin
// -outform DER` writes for it).
std::array<std::uint8_t, kP256SpkiSize> CanonicalPublicKey(const P256Key& key);

// A DER ECDSA-Sig-Value and nothing else: shortest lengths, no bytes after,
// r and s minimal positive integers below the group's order.
bool ParseSignature(const std::uint8_t* data, std::size_t size, P256Signature& signature);

// Every block of a PEM text: each "-----BEGIN PUBLIC KEY-----" block parsed
// as above, and any other block (a private key, an RSA PUBLIC KEY, a
// certificate) refused, saying which. Text outside the blocks is ignored.
bool ParsePublicKeysPem(const std::string& pem, std::vector<P256Key>& keys, std::string& error);

}  // namespace der

// The public keys a site trusts.
class TrustedKeys {
 public:
  // Reads every block of `pem` (as der::ParsePublicKeysPem). False, with the
  // reason, when there is no key or any block is refused.
  bool Load(const std::string& pem, std::string& error);
  std::size_t size() const { return keys_.size(); }
  // The hexadecimal SHA-256 of key `index`'s canonical DER SubjectPublicKeyInfo
  // (what `openssl pkey -pubin -outform DER | sha256sum` prints).
  std::string Fingerprint(std::size_t index) const { return fingerprints_.at(index); }
  bool Contains(const std::string& fingerprint) const;
  // Keeps only the keys that `other` holds too.
  void KeepOnlyThoseIn(const TrustedKeys& other);

  // The fingerprint of the first key under which `signature` (DER) is a
  // signature of `digest`; empty when none (a signature that is not strict
  // DER verifies with none).
  std::string Verify(const Digest& digest, const std::vector<std::uint8_t>& signature) const;

 private:
  std::vector<P256Key> keys_;
  std::vector<std::string> fingerprints_;
};

// The backend's own checks, given only what the parser accepted.
// Whether the platform takes `key` as a P-256 public key.
bool CanImportP256(const P256Key& key);
// Whether `signature` is a signature of `digest` under `key`.
bool VerifyP256(const P256Key& key, const Digest& digest, const P256Signature& signature);

// Signs `digest` with the ECDSA P-256 private key in `pem` (PKCS#8 or SEC1,
// not encrypted): the DER signature. Native build only; on Windows false with
// the reason.
bool SignDigest(const std::string& pem, const Digest& digest, std::vector<std::uint8_t>& signature,
                std::string& error);

}  // namespace platform
