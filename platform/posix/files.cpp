/*
 * Opens, checks, reads and writes files through descriptors, so that the object that was checked
 * is the one then used. OpenWritingFolder makes and checks a folder and returns it as a
 * WritingFolder; Create and Subfolder then work relative to its held descriptor and return files
 * and folders that own descriptors of their own. Reading and OverwriteInPlace go through
 * OpenRegular, which turns away what is not a plain file. Failing calls that take an `error` leave
 * the reason there.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system.h"

namespace platform {
namespace {

// Depends on the current errno, so it must run before a close or another call that could overwrite
// it.
std::string Reason() { return std::strerror(errno); }

// A write may take fewer bytes than asked: with 10 to go and 4 taken, the pointer moves on by 4
// and the loop asks for 6. On false, errno holds the reason and part of the data may already be in
// the file.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so without this the caller would report a stale
      // reason.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens `path` without ever waiting on a FIFO or a device, and keeps it only
// when it is a regular file; -1 with the reason otherwise.
int OpenRegular(const std::string& path, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = Reason();
    return -1;
  }
  // The type is checked on the open descriptor and not on the path, which could name something
  // else by then. O_NONBLOCK served the open alone and is cleared again before the descriptor is
  // handed out.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file (a FIFO, a device or a socket)";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Owns `fd_` until Close, which sets it to -1 so that the destructor doesn't close it twice. A
// file dropped without Close is closed silently, and an error reported at that point is lost.
class PosixWritingFile final : public WritingFile {
 public:
  explicit PosixWritingFile(int fd) : fd_(fd) {}
  ~PosixWritingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Write(const void* data, std::size_t size, std::string& error) override {
    if (WriteAll(fd_, static_cast<const char*>(data), size)) return true;
    error = Reason();
    return false;
  }
  bool Close(std::string& error) override {
    const bool closed = ::close(fd_) == 0;
    // Given up even when close failed: the descriptor may already be free, and a second close
    // could hit one opened since.
    fd_ = -1;
    if (!closed) error = Reason();
    return closed;
  }

 private:
  int fd_;
};

// "nobody (uid 65534)", as the record's checks name an owner.
std::string OwnerText(uid_t uid) {
  const std::string name = UserNameOf(uid);
  // `rfind("uid ", 0) == 0` tests for a prefix: a text that is already "uid 1234" is returned as
  // it is, not as "uid 1234 (uid 1234)".
  return name.rfind("uid ", 0) == 0 ? name : name + " (uid " + std::to_string(uid) + ")";
}

// Why another user could change what is in the folder open on `fd`; empty
// when nobody but the caller (and root) can.
std::string OthersMayChange(int fd) {
  // A folder of mode 0775 is refused as writable by its group, 0777 as writable by others; 1777,
  // as /tmp usually has, passes because of the sticky bit.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Reason();
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "it is owned by " + OwnerText(st.st_uid) + ", neither you nor root";
  // The sticky bit keeps others from removing or renaming what is ours there.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it may be written by ") + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
           " (mode " + mode + ")";
  }
  return "";
}

// Owns `fd_`, through which entries are made, opened and removed, so they stay in the checked
// folder even if its path is renamed. `path_` serves only for messages and PathOf.
class PosixWritingFolder final : public WritingFolder {
 public:
  PosixWritingFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritingFolder() override { ::close(fd_); }

  std::string PathOf(const std::string& name) const override { return path_ + "/" + name; }

  std::unique_ptr<WritingFile> Create(const std::string& name, std::string& error) override {
    // Never through a link, never waiting on a FIFO; emptied only once it is
    // known to be a file of ours.
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno == ELOOP ? "it is a symbolic link, which is not followed" : Reason();
      return nullptr;
    }
    // Gives the reason to refuse the file, or an empty text once it is accepted and emptied. The
    // truncation comes last, and O_TRUNC is absent from the open, because either one any earlier
    // would wipe a file that is then refused.
    auto refusal = [fd]() -> std::string {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Reason();
      if (!S_ISREG(st.st_mode)) return "not a regular file";
      if (st.st_uid != ::geteuid()) return "it is owned by " + OwnerText(st.st_uid) + ", not you";
      // Writing through one name would change the content seen under the other names too.
      if (st.st_nlink > 1) return "it has other names (hard links)";
      if (::ftruncate(fd, 0) != 0) return Reason();
      return "";
    };
    error = refusal();
    if (!error.empty()) {
      ::close(fd);
      return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<PosixWritingFile>(fd);
  }

  void Remove(const std::string& name) override { ::unlinkat(fd_, name.c_str(), 0); }

  std::unique_ptr<WritingFolder> Subfolder(const std::string& name, std::string& error) override {
    const std::string path = PathOf(name);
    // An existing entry is accepted here, whatever it is; the open below then insists on a real
    // folder, and OthersMayChange judges its owner and mode.
    if (::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot make " + path + ": " + Reason();
      return nullptr;
    }
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = "refusing to write into " + path + ": " +
              (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a folder (a symbolic link is not followed)")
                                                  : Reason());
      return nullptr;
    }
    const std::string why = OthersMayChange(fd);
    if (!why.empty()) {
      ::close(fd);
      error = "refusing to write into " + path + ": " + why;
      return nullptr;
    }
    return std::make_unique<PosixWritingFolder>(fd, path);
  }

 private:
  int fd_;
  std::string path_;
};

// Makes `path` and the folders above it, as mkdir -p, each new one 0755 (a
// group-writable umask would make folders this code then refuses).
bool MakeFolders(const std::string& path, std::string& error) {
  // For "/a/b" the prefixes are "/a" and then "/a/b"; starting the search at 1 skips the leading
  // slash. At npos, substr gives the whole path, so the last folder is made before the return. An
  // existing entry is no error here, even if it is a file: the later open with O_DIRECTORY fails
  // on that.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      error = Reason();
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

}  // namespace

std::unique_ptr<WritingFolder> OpenWritingFolder(const std::string& path, std::string& error) {
  std::string reason;
  if (!MakeFolders(path, reason)) {
    error = "cannot make " + path + ": " + reason;
    return nullptr;
  }
  // The folder given is followed as named; what is made in it never is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the folder " + path + ": " + Reason();
    return nullptr;
  }
  const std::string why = OthersMayChange(fd);
  if (!why.empty()) {
    ::close(fd);
    error = "refusing to write into " + path + ": " + why;
    return nullptr;
  }
  return std::make_unique<PosixWritingFolder>(fd, path);
}

// Keeps the same file, with its owner, mode and other names, and needs it to exist, since O_CREAT
// is not passed. A failure midway can leave new bytes followed by old ones.
bool OverwriteInPlace(const std::string& path, const std::string& bytes, std::string& error) {
  const int fd = OpenRegular(path, O_WRONLY | O_NOFOLLOW, error);
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes.data(), bytes.size());
  if (written) {
    // Cut after writing: 40 bytes put over a 100-byte file replace the first 40, and the
    // truncation drops the other 60.
    int cut;
    while ((cut = ::ftruncate(fd, static_cast<off_t>(bytes.size()))) != 0 && errno == EINTR) {
    }
    written = cut == 0 && ::fsync(fd) == 0;
  }
  if (!written) error = Reason();
  // A close error counts only when all went well before, so that the first reason is kept.
  if (::close(fd) != 0 && written) {
    error = Reason();
    written = false;
  }
  return written;
}

// `limit` is inclusive: a file of exactly that size is read. `content` stays untouched when the
// open fails, but holds the part read so far after a later failure.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error) {
  const int fd = OpenRegular(path, O_RDONLY, error);
  if (fd < 0) return false;
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Tested on the bytes really read rather than a size asked beforehand, so a file that grows
    // meanwhile can't exceed the limit.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      error = "larger than " + SizeText(limit);
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

class SharedReader final : public RawFile {
 public:
  explicit SharedReader(int fd) : fd_(fd) {}
  ~SharedReader() override { ::close(fd_); }
  bool Size(std::uint64_t& size, std::string& error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return error = Reason(), false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  // One successful read per call, so `got` may be less than `count`; 0 for a nonzero `count` means
  // the end of the file.
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error = Reason(), false;
      got = static_cast<std::size_t>(n);
      return true;
    }
  }

 private:
  int fd_;
};

}  // namespace

// Takes no flock, unlike OpenRawFileForReading, so a lock held by another program doesn't stop it.
std::unique_ptr<RawFile> OpenSharedForReading(const std::string& path, std::string& error) {
  const int fd = OpenRegular(path, O_RDONLY, error);
  if (fd < 0) return nullptr;
  return std::make_unique<SharedReader>(fd);
}

// Links are followed; a folder counts as special, while a missing path or a failed stat gives
// false.
bool IsSpecialFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Only asks, creating and opening nothing, so the answer can be outdated by the time of the real
// open.
bool CanWriteFile(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (::access(path.c_str(), W_OK) == 0) return true;
    error = Reason();
    return false;
  }
  if (errno != ENOENT) {
    error = Reason();
    return false;
  }
  const std::size_t slash = path.rfind('/');
  // "out.bin" gives ".", "/out.bin" gives "/", and "a/b/out.bin" gives "a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "its folder " + folder + " is missing";
    return false;
  }
  // Making an entry in a folder needs both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  error = "its folder " + folder + ": " + Reason();
  return false;
}

// lstat makes a dangling link count as existing. So does a path that can't be examined, for
// example for lack of permission: only ENOENT and ENOTDIR mean absent.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace platform
