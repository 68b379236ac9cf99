#include "platform/trust_policy.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/system.h"

namespace platform {
namespace {

constexpr char kPolicyFile[] = "/etc/loadwright/trusted-keys.pem";

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folders above `path` (absolute), from the root down.
std::vector<std::string> FoldersAbove(const std::string& path) {
  std::vector<std::string> folders = {"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    folders.push_back(path.substr(0, slash));
  return folders;
}

// As sshd's StrictModes holds a keys file: it and every folder on its path
// belong to root and no group or other user may write them. Empty when so;
// else what is wrong and its mend.
std::string Looseness(const std::string& path, bool folder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";  // what cannot be read is refused where it is read
  const bool strangers = st.st_uid != 0, writable = (st.st_mode & 022) != 0;
  if (!strangers && !writable) return "";
  const std::string what = (folder ? "the folder " : "") + path + " (owner " + UserNameOf(st.st_uid) + ", mode " +
                           ModeText(st.st_mode) + ")";
  std::string mend;
  if (strangers) mend += "chown root:root " + path;
  if (writable) mend += (mend.empty() ? "" : " && ") + std::string(folder ? "chmod go-w " : "chmod 644 ") + path;
  return what + " may be changed by another user than root; a policy that any user may edit is no policy: " + mend;
}

// The first part of the policy's path that another user than root may
// change: the folders that hold it, and where it is a link, the file it
// links to and that file's folders. Empty when there is none.
std::string FirstLoosePart(const std::string& file) {
  for (const std::string& folder : FoldersAbove(file))
    if (std::string loose = Looseness(folder, true); !loose.empty()) return loose;
  char real[PATH_MAX];
  if (::realpath(file.c_str(), real) == nullptr) return "";  // a link to nothing: refused as unreadable
  if (file != real)
    for (const std::string& folder : FoldersAbove(real))
      if (std::string loose = Looseness(folder, true); !loose.empty()) return loose;
  return Looseness(real, false);
}

}  // namespace

TrustPolicy ReadTrustPolicy() {
  TrustPolicy policy;
  policy.where = kPolicyFile;
  struct stat st {};
  if (::lstat(kPolicyFile, &st) == 0) {
    policy.present = true;
    policy.keysPath = kPolicyFile;
    policy.error = FirstLoosePart(kPolicyFile);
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
