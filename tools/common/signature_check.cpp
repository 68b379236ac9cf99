/*
 * Reads trusted keys, hashes a file and checks a detached signature against the resulting digest.
 * A caller loads the keys and computes the digest first, since CheckSignature takes both and never
 * opens the signed file itself. Failures are reported through `error`, with the path included.
 */
#include "tools/common/signature_check.h"

#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/raw_file.h"

namespace {

// A keys file or a signature larger than these is neither.
constexpr std::size_t kKeysFileLimit = 1u << 20;
// 64 KiB, passed to ReadWholeFile as the size limit.
constexpr std::size_t kSignatureLimit = 64u << 10;
// A file is hashed in parts of this size.
constexpr std::size_t kHashPart = 1u << 20;

}  // namespace

std::string DefaultSignaturePath(const std::string& package) { return package + ".sig"; }

bool LoadTrustedKeys(const std::string& path, platform::TrustedKeys& keys, std::string& error) {
  std::string pem, reason;
  if (!platform::ReadWholeFile(path, kKeysFileLimit, pem, reason)) {
    error = "cannot read the trusted keys file " + path + ": " + reason;
    return false;
  }
  if (!keys.Load(pem, reason)) {
    error = "the trusted keys file " + path + " holds " + reason;
    return false;
  }
  return true;
}

// `signer` is meaningful only with Verified: it is left untouched when the file is unreadable or
// empty, and is empty when no key matches.
SignatureCheck CheckSignature(const platform::TrustedKeys& keys, const std::string& signaturePath,
                              const platform::Digest& digest, std::string& signer, std::string& error) {
  std::string content, reason;
  if (!platform::ReadWholeFile(signaturePath, kSignatureLimit, content, reason)) {
    error = "no signature file " + signaturePath + " (" + reason + ")";
    return SignatureCheck::Refused;
  }
  if (content.empty()) {
    error = "the signature file " + signaturePath + " is empty";
    return SignatureCheck::Refused;
  }
  signer = keys.Verify(digest, std::vector<std::uint8_t>(content.begin(), content.end()));
  if (signer.empty()) {
    error = "the signature does not verify with any trusted key (" + signaturePath + ")";
    return SignatureCheck::Refused;
  }
  return SignatureCheck::Verified;
}

// Reads in 1 MiB parts, so memory use does not grow with the file. On a failed read `digest` stays
// unwritten, while `bytes` holds the count so far.
bool HashFile(const std::string& path, platform::Digest& digest, std::uint64_t& bytes, std::string& error) {
  std::string reason;
  std::unique_ptr<platform::RawFile> file =
      platform::OpenRawFileForReading(path.c_str(), reason, platform::FileSharing::Readers);
  if (!file) {
    error = "cannot open " + path + ": " + reason;
    return false;
  }
  platform::Sha256 hash;
  std::vector<std::uint8_t> part(kHashPart);
  bytes = 0;
  for (;;) {
    std::size_t got = 0;
    if (!file->Read(part.data(), part.size(), got, reason)) {
      error = "cannot read " + path;
      error += ": " + reason;
      return false;
    }
    // A successful read of zero bytes marks the end, so an empty file yields the digest of no data
    // and a count of 0.
    if (got == 0) break;
    hash.Update(part.data(), got);
    bytes += got;
  }
  digest = hash.Finish();
  return true;
}
