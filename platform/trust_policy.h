// The machine's trust policy, set by its administrators: when present, every
// front end writes only packages signed by one of the keys it names. Read
// only; nothing of ours writes it. Linux: the file
// /etc/loadwright/trusted-keys.pem. Windows: the value TrustedKeys (the full
// path of such a PEM file) under HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright,
// where Group Policy puts it.
#pragma once

#include <string>

namespace platform {

struct TrustPolicy {
  bool present = false;  // the machine has a policy: every package must be signed
  std::string keysPath;  // the PEM file of its keys (UTF-8)
  std::string where;     // where the policy lives, for messages
  std::string error;     // present, but it cannot be read: every package is refused
};

TrustPolicy ReadTrustPolicy();

}  // namespace platform
