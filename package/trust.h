// Which packages a front end may write: signed by a trusted key, by the
// machine's policy (which binds every front end, whatever it is given) or
// by the keys a command names, and how a package's signature is checked:
// the detached signature (PACKAGE.sig beside it unless named) against the
// whole file's SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "package/loader.h"
#include "platform/signature.h"
#include "platform/trust_policy.h"

enum class SignatureCheck {
  Verified,  // `signer` is the fingerprint of the key that verified it
  Missing,   // there is no signature file
  Refused,   // a signature that cannot be read or does not verify
};

// The signature file of `package` when none is named.
std::string DefaultSignaturePath(const std::string& package);

// Reads a trusted keys file; false with the message when it is missing,
// unreadable, not a regular file, or holds no usable key (or any block of
// another kind).
bool LoadTrustedKeys(const std::string& path, platform::TrustedKeys& keys, std::string& error);

// The keys a package must be signed by. With the machine's policy: its keys
// (the text the platform read from the file it checked), narrowed to those of `givenPath` when one is given (a key must be in both;
// never more than the policy's). Without it: the keys of `givenPath`, or no
// signature asked for (`required` false) when that is empty. False with the
// message when the policy or the given file cannot be used: then every
// package is refused.
bool ResolveTrustedKeys(const platform::TrustPolicy& policy, const std::string& givenPath,
                        platform::TrustedKeys& keys, bool& required, std::string& error);

// Checks the signature of the file whose SHA-256 is `digest`.
SignatureCheck CheckSignature(const platform::TrustedKeys& keys, const std::string& signaturePath,
                              const platform::Digest& digest, std::string& signer, std::string& error);

// The window's check of a package that passed the loader's own checks, under
// the machine's policy: Loaded when PACKAGE.sig beside it verifies with one of
// the policy's keys, otherwise the refusal the window shows.
LoadResult CheckUnderPolicy(const platform::TrustPolicy& policy, const std::string& packagePath,
                            const platform::Digest& digest);

// The window's check at UPDATE of the package it loaded, under the policy in
// force now: Loaded when there is none, or when PACKAGE.sig verifies against
// `digest`, the package's SHA-256 taken in its load (null: it was loaded
// while no policy was in force and never hashed, so it is refused).
LoadResult CheckLoadedUnderPolicy(const platform::TrustPolicy& policy, const std::string& packagePath,
                                  const platform::Digest* digest);

// The window's refusals, exactly as it shows them.
namespace TrustMessage {
constexpr const char* kNotTrusted = "The package is not signed by a trusted key.";
constexpr const char* kKeysUnreadable = "The trusted keys cannot be read.";
constexpr const char* kSignatureMissing = "The signature file is missing.";
}  // namespace TrustMessage

// The SHA-256 of a whole file, read in one pass; false with the reason.
bool HashFile(const std::string& path, platform::Digest& digest, std::uint64_t& bytes, std::string& error);
