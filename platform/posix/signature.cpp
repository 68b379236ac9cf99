// OpenSSL's libcrypto.
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

namespace platform {
namespace {

const char kBegin[] = "-----BEGIN PUBLIC KEY-----";

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a key OpenSSL can read";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// No passphrase is ever asked for: an encrypted key is refused.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char curve[64] = "";
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1 &&
         std::string(curve) == "prime256v1";
}

std::string KindName(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA over another curve";
    default: return "of another kind";
  }
}

// Our checks do not depend on the host's OpenSSL configuration (a static
// build would otherwise read the host's openssl.cnf, made for another library).
void Initialise() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)done;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(new State) {
  Initialise();
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::Update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->context, data, size); }

Digest Sha256::Finish() {
  Digest digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

struct TrustedKeys::Keys {
  std::vector<EVP_PKEY*> keys;
  std::vector<std::string> fingerprints;
  ~Keys() {
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  }
};

TrustedKeys::TrustedKeys() : keys_(new Keys) { Initialise(); }
TrustedKeys::~TrustedKeys() = default;
std::size_t TrustedKeys::size() const { return keys_->keys.size(); }
std::string TrustedKeys::Fingerprint(std::size_t index) const { return keys_->fingerprints.at(index); }

bool TrustedKeys::Load(const std::string& pem, std::string& error) {
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
    BIO* in = BIO_new_mem_buf(pem.data() + at, static_cast<int>(pem.size() - at));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(in, nullptr, NoPassphrase, nullptr);
    BIO_free(in);
    if (key == nullptr) {
      error = "a public key that cannot be read: " + OpenSslReason();
      return false;
    }
    if (!IsP256(key)) {
      error = "a key that is not ECDSA over P-256 (" + KindName(key) + ")";
      EVP_PKEY_free(key);
      return false;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
      EVP_PKEY_free(key);
      error = "a public key that cannot be read: " + OpenSslReason();
      return false;
    }
    Sha256 hash;
    hash.Update(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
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
  for (std::size_t i = 0; i < keys_->keys.size(); ++i) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(keys_->keys[i], nullptr);
    const bool good = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
                      EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                      EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    if (good) return keys_->fingerprints[i];
  }
  return "";
}

bool SignDigest(const std::string& pem, const Digest& digest, std::vector<std::uint8_t>& signature,
                std::string& error) {
  Initialise();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr);
  BIO_free(in);
  if (key == nullptr) {
    error = "not a private key that can be read without a passphrase: " + OpenSslReason();
    return false;
  }
  if (!IsP256(key)) {
    error = "the key is not ECDSA over P-256 (" + KindName(key) + ")";
    EVP_PKEY_free(key);
    return false;
  }
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t length = 0;
  bool good = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(context, nullptr, &length, digest.data(), digest.size()) == 1;
  if (good) {
    signature.assign(length, 0);
    good = EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size()) == 1;
    signature.resize(length);
  }
  if (!good) error = "cannot sign: " + OpenSslReason();
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  return good;
}

}  // namespace platform
