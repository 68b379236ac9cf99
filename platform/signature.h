// A maker's signature on a package: SHA-256 of the whole file, signed with
// ECDSA over P-256, DER-encoded (what `openssl dgst -sha256 -sign` writes),
// checked against trusted public keys given as PEM text. The platform's own
// cryptography does the work: OpenSSL's libcrypto natively, CNG on Windows.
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

// The public keys a site trusts.
class TrustedKeys {
 public:
  TrustedKeys();
  ~TrustedKeys();
  TrustedKeys(const TrustedKeys&) = delete;
  TrustedKeys& operator=(const TrustedKeys&) = delete;

  // Reads every "-----BEGIN PUBLIC KEY-----" block of `pem`. False, with
  // the reason, when there is none, or one is not an ECDSA P-256 key (an
  // Ed25519 or RSA key: a key of another kind is refused, not skipped).
  bool Load(const std::string& pem, std::string& error);
  std::size_t size() const;
  // The hexadecimal SHA-256 of key `index`'s DER SubjectPublicKeyInfo (what
  // `openssl pkey -pubin -outform DER | sha256sum` prints).
  std::string Fingerprint(std::size_t index) const;

  // The fingerprint of the first key under which `signature` (DER) is a
  // signature of `digest`; empty when none (a signature that is no DER
  // ECDSA signature at all verifies with none).
  std::string Verify(const Digest& digest, const std::vector<std::uint8_t>& signature) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// Signs `digest` with the ECDSA P-256 private key in `pem` (PKCS#8 or SEC1,
// not encrypted): the DER signature. Native build only; on Windows false with
// the reason.
bool SignDigest(const std::string& pem, const Digest& digest, std::vector<std::uint8_t>& signature,
                std::string& error);

}  // namespace platform
