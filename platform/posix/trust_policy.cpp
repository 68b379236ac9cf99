#include "platform/trust_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

TrustPolicy ReadTrustPolicy() {
  static const char kPolicyFile[] = "/etc/loadwright/trusted-keys.pem";
  TrustPolicy policy;
  policy.where = kPolicyFile;
  struct stat st {};
  if (::lstat(kPolicyFile, &st) == 0) {
    policy.present = true;
    policy.keysPath = kPolicyFile;
    return policy;
  }
  // Only a file that is plainly not there means no policy; anything that
  // stops us from telling (a folder we may not search) refuses every package.
  if (errno == ENOENT || errno == ENOTDIR) return policy;
  policy.present = true;
  policy.error = std::string("cannot tell whether ") + kPolicyFile + " exists: " + std::strerror(errno);
  return policy;
}

}  // namespace platform
