// The machine's trust policy, set by its administrators: when present, every
// front end writes only packages signed by one of the keys it names. Read
// only; nothing of ours writes it. Linux: the file
// /etc/loadwright/trusted-keys.pem. Windows: the value TrustedKeys (the full
// path of such a PEM file) under HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright,
// where Group Policy puts it.
//
// The check is the read: the path is walked from its root one part at a time
// on open files, each folder's and the file's owner and rights checked on
// what was opened, and the keys are read from the very file that was checked.
// No name is looked up twice, so nothing changed between a check and the read
// can slip in.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A trusted keys file larger than this is none.
constexpr std::size_t kTrustedKeysLimit = 1u << 20;

struct TrustPolicy {
  bool present = false;  // the machine has a policy: every package must be signed
  std::string keysPath;  // the PEM file of its keys (UTF-8), for messages
  std::string keys;      // its text, read from the file that was checked
  std::string where;     // where the policy lives, for messages
  std::string error;     // present, but it cannot be read: every package is refused
};

TrustPolicy ReadTrustPolicy();

}  // namespace platform
