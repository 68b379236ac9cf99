// A package's signature checked as every tool checks it: the trusted keys
// file read first (a bad one is a usage fault), then the detached signature
// (PACKAGE.sig beside it unless named) against the whole file's SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "platform/signature.h"

enum class SignatureCheck {
  Verified,     // `signer` is the fingerprint of the key that verified it
  Refused,      // no signature, or one that does not verify: the package's fault
  BadKeysFile,  // the trusted keys could not be had: the caller's fault
};

// The signature file of `package` when none is named.
std::string DefaultSignaturePath(const std::string& package);

// Reads the trusted keys file; false with the message when it is missing,
// unreadable, or holds no usable key (or a key of another kind).
bool LoadTrustedKeys(const std::string& path, platform::TrustedKeys& keys, std::string& error);

// Checks the signature of the file whose SHA-256 is `digest`.
SignatureCheck CheckSignature(const platform::TrustedKeys& keys, const std::string& signaturePath,
                              const platform::Digest& digest, std::string& signer, std::string& error);

// The SHA-256 of a whole file, read in one pass; false with the reason.
bool HashFile(const std::string& path, platform::Digest& digest, std::uint64_t& bytes, std::string& error);
