// OpenSSL's libcrypto: hashing, verifying what the shared parser accepted, signing.
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace platform {
namespace {

// Takes the oldest error in OpenSSL's queue as the reason and empties the rest, so that a later
// failure cannot report this one's leftovers. An empty queue gives the fixed text.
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

// The base id tells just the family, and all the EC curves share it, so the group name has to
// settle which curve it is. OpenSSL calls P-256 prime256v1.
bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char curve[64] = "";
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1 &&
         std::string(curve) == "prime256v1";
}

// Words for SignDigest's refusal. It is asked after IsP256 has said no, which is why a plain EC
// key is described here as being over another curve.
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
  // A static local runs its initialiser once, even when several threads arrive together. The
  // functions that start work with libcrypto call this first, because OpenSSL would otherwise
  // initialise itself, configuration included, on first use.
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

// Ends the computation: the context takes no more data after the final call unless it is
// initialised again. SHA-256 fills 32 bytes.
Digest Sha256::Finish() {
  Digest digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

namespace {

// The key as OpenSSL's own object, from its canonical DER form.
EVP_PKEY* ImportKey(const P256Key& key) {
  const auto spki = der::CanonicalPublicKey(key);
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets this copy.
  const unsigned char* at = spki.data();
  EVP_PKEY* imported = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
  // A refused key leaves entries in the error queue, and OpenSslReason would later give them as
  // the cause of something unrelated.
  ERR_clear_error();
  return imported;
}

}  // namespace

bool CanImportP256(const P256Key& key) {
  Initialise();
  EVP_PKEY* imported = ImportKey(key);
  // Freeing null does nothing, and afterwards the pointer is compared but not followed.
  EVP_PKEY_free(imported);
  return imported != nullptr;
}

bool VerifyP256(const P256Key& key, const Digest& digest, const P256Signature& signature) {
  Initialise();
  // The signature OpenSSL is given is the DER of the r and s that were checked.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The 64 bytes are r and then s, each a 32-byte big-endian number.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s when it succeeds, and from then on freeing sig frees them
  // too. Until then all three are separate and are released one by one.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the buffer, hence OPENSSL_free below. A failure shows as a
  // length of zero or less, which keeps the context null and the answer false.
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* imported = ImportKey(key);
  EVP_PKEY_CTX* context = imported != nullptr && length > 0 ? EVP_PKEY_CTX_new(imported, nullptr) : nullptr;
  // EVP_PKEY_verify takes the finished digest and does not hash again. It returns 0 for a mismatch
  // and may return a negative number for an error, so the comparison with 1 matters: a plain truth
  // test would accept errors.
  const bool good = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(context, der, static_cast<std::size_t>(length), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(imported);
  OPENSSL_free(der);
  ERR_clear_error();
  return good;
}

bool SignDigest(const std::string& pem, const Digest& digest, std::vector<std::uint8_t>& signature,
                std::string& error) {
  Initialise();
  // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged until
  // BIO_free.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Without a callback of ours OpenSSL would ask for the passphrase at the terminal.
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
  // With a null buffer EVP_PKEY_sign just reports the largest size the signature can have; the
  // second call does the signing.
  bool good = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(context, nullptr, &length, digest.data(), digest.size()) == 1;
  if (good) {
    signature.assign(length, 0);
    good = EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size()) == 1;
    // The DER form varies in length with r and s. For P-256 the bound is 72 bytes, so a signature
    // that takes 71 is cut from 72 to 71 here.
    signature.resize(length);
  }
  if (!good) error = "cannot sign: " + OpenSslReason();
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  return good;
}

}  // namespace platform
