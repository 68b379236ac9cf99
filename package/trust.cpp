/*
 * Decides whether a package may be written, by resolving which keys count and then verifying a
 * detached signature over the package's digest. Key resolution comes first, since the signature
 * check only sees the key set it is handed. The window's checks chain both steps and turn a
 * failure into a refusal to show, while other callers can run the steps themselves and get plain
 * error text. Nothing is kept between calls: keys, signer and error text travel through the
 * callers' out-parameters, so each check reads the signature file afresh.
 */
#include "package/trust.h"

#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/raw_file.h"

namespace {

// A signature larger than this is none.
constexpr std::size_t kSignatureLimit = 64u << 10;
// A file is hashed in parts of this size.
constexpr std::size_t kHashPart = 1u << 20;

LoadResult Refusal(const char* message, const std::string& detail) {
  LoadResult result;
  result.kind = LoadResult::Kind::Refused;
  result.refusal = message;
  if (!detail.empty()) result.refusal += "\n\n" + detail;
  return result;
}

// `path` only names the source in the message; the keys come from `pem`, so text already in memory
// is parsed without opening the file again.
bool ParseTrustedKeys(const std::string& path, const std::string& pem, platform::TrustedKeys& keys,
                      std::string& error) {
  std::string reason;
  if (keys.Load(pem, reason)) return true;
  error = "the trusted keys file " + path + " holds " + reason;
  return false;
}

}  // namespace

std::string DefaultSignaturePath(const std::string& package) { return package + ".sig"; }

bool LoadTrustedKeys(const std::string& path, platform::TrustedKeys& keys, std::string& error) {
  std::string pem, reason;
  if (!platform::ReadWholeFile(path, platform::kTrustedKeysLimit, pem, reason)) {
    error = "cannot read the trusted keys file " + path + ": " + reason;
    return false;
  }
  return ParseTrustedKeys(path, pem, keys, error);
}

bool ResolveTrustedKeys(const platform::TrustPolicy& policy, const std::string& givenPath,
                        platform::TrustedKeys& keys, bool& required, std::string& error) {
  // Set before anything can fail, so the caller has it even when the result is false.
  required = policy.present || !givenPath.empty();
  // With no policy and no path this succeeds without touching `keys`; success alone therefore does
  // not mean there is a key to verify with.
  if (!policy.present) return givenPath.empty() || LoadTrustedKeys(givenPath, keys, error);
  const std::string refused = "the machine's trust policy (" + policy.where + ") refuses every package: ";
  if (!policy.error.empty()) {
    error = refused + policy.error;
    return false;
  }
  // The policy's keys as the platform read them from the file it checked: never read again by name.
  std::string reason;
  if (!ParseTrustedKeys(policy.keysPath, policy.keys, keys, reason)) {
    error = refused + reason;
    return false;
  }
  if (givenPath.empty()) return true;
  // Loaded into a set of its own, then intersected: with policy keys A and B and given keys B and
  // C, only B stays.
  platform::TrustedKeys given;
  if (!LoadTrustedKeys(givenPath, given, error)) return false;
  keys.KeepOnlyThoseIn(given);
  if (keys.size() == 0) {
    error = "no key of " + givenPath + " is trusted by the machine's trust policy (" + policy.keysPath +
            "): a command may narrow the policy's keys, never add to them";
    return false;
  }
  return true;
}

SignatureCheck CheckSignature(const platform::TrustedKeys& keys, const std::string& signaturePath,
                              const platform::Digest& digest, std::string& signer, std::string& error) {
  std::string content, reason;
  if (!platform::ReadWholeFile(signaturePath, kSignatureLimit, content, reason)) {
    // Asked only after the read failed, so a file that exists but is unreadable or over the limit
    // counts as Refused, not Missing.
    const bool missing = !platform::PathExists(signaturePath);
    error = (missing ? "no signature file " : "cannot read the signature file ") + signaturePath + " (" + reason + ")";
    return missing ? SignatureCheck::Missing : SignatureCheck::Refused;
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

LoadResult CheckUnderPolicy(const platform::TrustPolicy& policy, const std::string& packagePath,
                            const platform::Digest& digest) {
  platform::TrustedKeys keys;
  bool required = true;
  std::string error;
  // `required` is not consulted below: a signature is demanded in every case, so a caller must
  // first know that a policy is in force, as CheckLoadedUnderPolicy does.
  if (!ResolveTrustedKeys(policy, "", keys, required, error)) return Refusal(TrustMessage::kKeysUnreadable, error);
  std::string signer;
  switch (CheckSignature(keys, DefaultSignaturePath(packagePath), digest, signer, error)) {
    case SignatureCheck::Verified: return LoadResult{};
    case SignatureCheck::Missing: return Refusal(TrustMessage::kSignatureMissing, DefaultSignaturePath(packagePath));
    case SignatureCheck::Refused: break;
  }
  // Reached only from Refused, with `error` holding CheckSignature's reason.
  return Refusal(TrustMessage::kNotTrusted, error);
}

LoadResult CheckLoadedUnderPolicy(const platform::TrustPolicy& policy, const std::string& packagePath,
                                  const platform::Digest* digest) {
  // Must come before the null test: without a policy, a package that was never hashed is still
  // accepted.
  if (!policy.present) return LoadResult{};
  if (digest == nullptr)
    return Refusal(TrustMessage::kNotTrusted, packagePath +
                                                  "\nwas chosen before the machine's trust policy was set: choose "
                                                  "it again with File Select");
  return CheckUnderPolicy(policy, packagePath, *digest);
}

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
    // Only a read of zero bytes ends the file; a short one is hashed and the loop goes on. A 1.5
    // MiB file read in full parts adds 1048576, then 524288, then stops with `bytes` at 1572864.
    if (got == 0) break;
    hash.Update(part.data(), got);
    bytes += got;
  }
  // `digest` is written only here, so a failed read leaves it as it was, though `bytes` then holds
  // a partial count.
  digest = hash.Finish();
  return true;
}
