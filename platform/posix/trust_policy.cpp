#include "platform/trust_policy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr char kPolicyFile[] = "/etc/loadwright/trusted-keys.pem";
// The links one walk may pass through, as the kernel bounds a lookup.
constexpr int kLinkLimit = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// As sshd's StrictModes holds a keys file: it and every folder on its path
// belong to root and no group or other user may write them. Empty when so;
// else what is wrong and its mend.
std::string Looseness(const struct stat& st, const std::string& path, bool folder) {
  const bool strangers = st.st_uid != 0, writable = (st.st_mode & 022) != 0;
  if (!strangers && !writable) return "";
  const std::string what = (folder ? "the folder " : "") + path + " (owner " + UserNameOf(st.st_uid) + ", mode " +
                           ModeText(st.st_mode) + ")";
  std::string mend;
  if (strangers) mend += "chown root:root " + path;
  if (writable) mend += (mend.empty() ? "" : " && ") + std::string(folder ? "chmod go-w " : "chmod 644 ") + path;
  return what + " may be changed by another user than root; a policy that any user may edit is no policy: " + mend;
}

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// What the walk to the keys file found.
struct Walk {
  bool found = false;   // the policy's own name is there (a link to nothing counts)
  bool absent = false;  // plainly not there: a part of its path is missing
  std::string loose;    // the first part that another user than root may change
  std::string reason;   // why it could not be opened or read
  Descriptor file;      // open for reading: the keys file that was checked
};

// Walks `path` (absolute) from the root one part at a time, each opened
// without following it, relative to the folder before it, and checked on
// what was opened: every folder, the file, and where a part is a link, its
// target walked by the same rule from the link's folder (or from the root),
// so that every folder holding a link of the chain is checked too.
Walk WalkToKeys(const std::string& path) {
  Walk walk;
  struct Folder {
    Descriptor fd;
    std::string path;
  };
  std::vector<Folder> folders;
  folders.push_back({Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
  struct stat st {};
  if (!folders[0].fd || ::fstat(folders[0].fd.get(), &st) != 0) {
    walk.reason = std::strerror(errno);
    return walk;
  }
  walk.loose = Looseness(st, "/", true);
  struct Part {
    std::string name;
    bool policyName;  // the last part of the policy's own path
  };
  std::deque<Part> pending;
  for (const std::string& name : Parts(path)) pending.push_back({name, false});
  pending.back().policyName = true;
  const auto failed = [&](int error) {
    walk.absent = !walk.found && (error == ENOENT || error == ENOTDIR);
    walk.reason = std::strerror(error);
    return std::move(walk);
  };
  for (int links = 0; !pending.empty();) {
    const Part part = pending.front();
    pending.pop_front();
    if (part.name == ".") continue;
    if (part.name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const std::string here = Join(folders.back().path, part.name);
    Descriptor node(::openat(folders.back().fd.get(), part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return failed(errno);
    walk.found = walk.found || part.policyName;
    if (::fstat(node.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kLinkLimit) return failed(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(node.get(), "", target, sizeof target);
      if (n < 0) return failed(errno);
      if (n == 0) return failed(ENOENT);
      if (static_cast<std::size_t>(n) == sizeof target) return failed(ENAMETOOLONG);
      const std::string targetPath(target, static_cast<std::size_t>(n));
      const std::vector<std::string> targetParts = Parts(targetPath);
      for (auto it = targetParts.rbegin(); it != targetParts.rend(); ++it) pending.push_front({*it, false});
      if (targetPath[0] == '/') folders.resize(1);
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
      if (walk.loose.empty()) walk.loose = Looseness(st, here, true);
      folders.push_back({std::move(node), here});
      continue;
    }
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      walk.reason = "not a regular file (a FIFO, a device or a socket)";
      return walk;
    }
    if (walk.loose.empty()) walk.loose = Looseness(st, here, false);
    if (!walk.loose.empty()) return walk;
    // Opened for reading through the descriptor that was checked, never by its name again.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", node.get());
    walk.file = Descriptor(::open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!walk.file) {
      const int error = errno;
      walk.reason = std::strerror(error);
      if (error == ENOENT) walk.reason = "/proc is not mounted, and the file is read only through what was checked";
      return walk;
    }
    struct stat opened {};
    if (::fstat(walk.file.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      walk.file = Descriptor();
      walk.reason = "the file opened for reading is not the one checked";
    }
    return walk;
  }
  return failed(EISDIR);  // the walk ended on a folder (a link to "." or "..")
}

bool ReadAll(int fd, std::size_t limit, std::string& content, std::string& error) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      error = "larger than " + SizeText(limit);
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

TrustPolicy ReadTrustPolicy() {
  TrustPolicy policy;
  policy.where = kPolicyFile;
  Walk walk = WalkToKeys(kPolicyFile);
  // Only a file that is plainly not there means no policy; anything that
  // stops us from telling (a folder we may not search) refuses every package.
  if (walk.absent) return policy;
  policy.present = true;
  policy.keysPath = kPolicyFile;
  if (!walk.found) {
    policy.error = std::string("cannot tell whether ") + kPolicyFile + " exists: " + walk.reason;
  } else if (!walk.loose.empty()) {
    policy.error = walk.loose;
  } else if (!walk.file || !ReadAll(walk.file.get(), kTrustedKeysLimit, policy.keys, walk.reason)) {
    policy.error = std::string("cannot read the trusted keys file ") + kPolicyFile + ": " + walk.reason;
    policy.keys.clear();
  }
  return policy;
}

}  // namespace platform
