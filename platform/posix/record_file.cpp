#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system.h"

namespace platform {
namespace {

std::string Reason() { return std::strerror(errno); }

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerText(uid_t uid) {
  const std::string name = UserNameOf(uid);
  return name.rfind("uid ", 0) == 0 ? name : name + " (uid " + std::to_string(uid) + ")";
}

// Why `st` (the record, `what` "it", or its folder) could hold what someone
// else wrote; empty when it could not.
std::string Unsound(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return what + " is owned by " + OwnerText(st.st_uid) + ", neither you nor root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return what + " may be written by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
           ModeText(st.st_mode) + ")";
  return "";
}

// The record's folder, opened and checked, and the record's name in it.
struct Place {
  int folder = -1;
  std::string name;
  ~Place() {
    if (folder >= 0) ::close(folder);
  }
};

bool OpenPlace(const std::string& path, Place& place, std::string& error) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place.name.empty() || place.name == "." || place.name == "..") {
    error = "it names a folder";
    return false;
  }
  place.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (place.folder < 0 || ::fstat(place.folder, &st) != 0) {
    error = errno == ENOENT ? "its folder " + folder + " is missing" : "its folder " + folder + ": " + Reason();
    return false;
  }
  error = Unsound(st, "its folder " + folder);
  return error.empty();
}

// Opens `name` in the checked folder without following a link at its last
// step (so never creating through a dangling one) and without waiting on a
// FIFO, then checks what was opened. -1 with the reason.
int OpenChecked(const Place& place, const std::string& name, int flags, mode_t mode, bool lockFile,
                std::string& error) {
  const int fd = ::openat(place.folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno == ELOOP ? (lockFile ? "its lock file " + name + " is a symbolic link" : "it is a symbolic link")
                           : (lockFile ? "its lock file " + name + ": " : "") + Reason();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file (a FIFO, a device or a socket)";
    ::close(fd);
    return -1;
  }
  error = Unsound(st, lockFile ? "its lock file " + name : "it");
  // The locks are only as safe as the lock file: whoever may open it may hold every run off.
  if (error.empty() && lockFile && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    error = "its lock file " + name + " may be opened by others (mode " + ModeText(st.st_mode) + "; it must be 0600)";
  if (!error.empty()) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadWhole(int fd, std::uint64_t offset, char* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The lock file's bytes: one holds a run, one a line being written.
constexpr off_t kRunLockAt = 0;
constexpr off_t kLineLockAt = 1;

// An open-file-description lock of one byte, tried once: held by this open
// file, not by the process, so that two opens never share it. False with errno.
bool TryLock(int fd, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool NoLocksKept() { return errno != EAGAIN && errno != EACCES; }

// After an interrupt, a line still waits this long for another writer's.
constexpr unsigned kStoppedLineWait = 1000;

class PosixRecord final : public AppendingFile {
 public:
  PosixRecord(int folder, std::string name, int fd, int lock)
      : folder_(folder), name_(std::move(name)), fd_(fd), lock_(lock) {}
  ~PosixRecord() override {
    for (int fd : {fd_, lock_, folder_})
      if (fd >= 0) ::close(fd);
  }

  bool AppendWhole(const std::string& bytes, std::string& error) override {
    if (!LockLine(error)) return false;
    const bool appended = AppendLocked(bytes, error);
    if (locksKept_) TryLock(lock_, F_UNLCK, kLineLockAt);
    return appended;
  }

  bool Sync(std::string& error) override {
    while (::fdatasync(fd_) != 0) {
      if (errno == EINTR) continue;
      error = Reason();
      return false;
    }
    return true;
  }

  bool Close(std::string& error) override {
    const bool synced = ::fsync(fd_) == 0;
    const std::string syncReason = synced ? "" : Reason();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (synced && closed) return true;
    error = synced ? Reason() : syncReason;
    return false;
  }

  RunLock LockRun(bool exclusive, unsigned waitMilliseconds, const std::atomic<bool>& stop,
                  const std::function<void()>& waiting) override {
    wait_ = waitMilliseconds;
    stop_ = &stop;
    for (unsigned waited = 0;; waited += 100) {
      if (TryLock(lock_, exclusive ? F_WRLCK : F_RDLCK, kRunLockAt)) {
        // A rotation while this run waited: the record is the file the name names now.
        bool moved = false;
        std::string ignored;
        FollowName(moved, ignored);
        return RunLock::Held;
      }
      if (NoLocksKept()) {
        locksKept_ = false;
        return RunLock::None;
      }
      if (stop) return RunLock::Stopped;
      if (waited >= waitMilliseconds) return RunLock::Busy;
      if (waited == 0 && waiting) waiting();
      ::usleep(100 * 1000);
    }
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = Reason();
        return false;
      }
      got = static_cast<std::size_t>(n);
      return true;
    }
  }

  void SetFirstLine(const std::string& line) override { firstLine_ = line; }

 private:
  // Waits for the line lock: other writers hold it for one line's write, so
  // a long wait means one of them was stopped mid-line.
  bool LockLine(std::string& error) {
    if (!locksKept_) return true;
    unsigned waited = 0, sinceStop = 0, pause = 1;
    while (!TryLock(lock_, F_WRLCK, kLineLockAt)) {
      if (NoLocksKept()) return true;
      const bool stopped = stop_ != nullptr && *stop_;
      if (waited >= wait_ || (stopped && sinceStop >= kStoppedLineWait)) {
        error = "another run held the record in the middle of a line for " + std::to_string(waited / 1000.0).substr(0, 5) +
                " s";
        return false;
      }
      ::usleep(pause * 1000);
      waited += pause;
      if (stopped) sinceStop += pause;
      pause = pause < 20 ? pause * 2 : 20;
    }
    return true;
  }

  // Follows the record's name: when a rotation renamed the open file away and
  // a new one stands under the name, that one is the record from now on. A
  // name that names nothing (renamed, not yet made again) leaves the open
  // file in use. False with the reason when the new file will not do.
  bool FollowName(bool& moved, std::string& error) {
    moved = false;
    struct stat named {}, open {};
    if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd_, &open) != 0) return true;
    if (named.st_dev == open.st_dev && named.st_ino == open.st_ino) return true;
    Place place;
    place.folder = folder_;
    const int fd = OpenChecked(place, name_, O_RDWR | O_APPEND, 0, false, error);
    place.folder = -1;
    if (fd < 0) {
      if (error == std::strerror(ENOENT)) return true;
      error = "its new file after a rotation: " + error;
      return false;
    }
    ::close(fd_);
    fd_ = fd;
    moved = true;
    return true;
  }

  bool AppendLocked(const std::string& bytes, std::string& error) {
    bool moved = false;
    if (!FollowName(moved, error)) return false;
    struct stat before {};
    const bool sized = ::fstat(fd_, &before) == 0;
    const std::uint64_t size = sized ? static_cast<std::uint64_t>(before.st_size) : 0;
    // A file cut under the run (copytruncate) no longer holds the run's last line where it wrote it.
    bool cut = false;
    if (!moved && sized && !lastLine_.empty()) {
      std::string there(lastLine_.size(), '\0');
      cut = size < lastAt_ + lastLine_.size() || !ReadWhole(fd_, lastAt_, &there[0], there.size()) || there != lastLine_;
    }
    // A record whose last line was cut (a crash mid-write, a copy cut short)
    // gets its line end first, so that this line stays whole.
    char last = '\n';
    if (sized && size > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
    std::string text = last == '\n' ? "" : "\n";
    if ((moved || cut) && !firstLine_.empty()) text += firstLine_;
    text += bytes;
    if (!WriteAll(fd_, text.data(), text.size())) {
      error = Reason();
      // A line cut by a full disk is taken back: the record never holds half a line.
      if (sized) {
        while (::ftruncate(fd_, before.st_size) != 0 && errno == EINTR) {
        }
      }
      return false;
    }
    lastAt_ = size + text.size() - bytes.size();
    lastLine_ = bytes;
    return true;
  }

  int folder_;
  std::string name_;
  int fd_;
  int lock_;
  bool locksKept_ = true;
  unsigned wait_ = 300 * 1000;
  const std::atomic<bool>* stop_ = nullptr;
  std::string firstLine_;
  std::string lastLine_;  // the run's last line, and where it went
  std::uint64_t lastAt_ = 0;
};

class RecordReader final : public RawFile {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}
  ~RecordReader() override { ::close(fd_); }
  bool Size(std::uint64_t& size, std::string& error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return error = Reason(), false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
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

std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error) {
  Place place;
  if (!OpenPlace(path, place, error)) return nullptr;
  // Read too: a run that decides by the record reads it.
  const int fd = OpenChecked(place, place.name, O_RDWR | O_APPEND | O_CREAT, 0640, false, error);
  if (fd < 0) return nullptr;
  const int lock = OpenChecked(place, place.name + ".lock", O_RDWR | O_CREAT, 0600, true, error);
  if (lock < 0) {
    ::close(fd);
    return nullptr;
  }
  auto record = std::make_unique<PosixRecord>(place.folder, place.name, fd, lock);
  place.folder = -1;
  return record;
}

std::unique_ptr<RawFile> OpenRecordForReading(const std::string& path, std::string& error) {
  Place place;
  if (!OpenPlace(path, place, error)) return nullptr;
  const int fd = OpenChecked(place, place.name, O_RDONLY, 0, false, error);
  if (fd < 0) return nullptr;
  return std::make_unique<RecordReader>(fd);
}

bool CheckRecordFolder(const std::string& path, std::string& error) {
  Place place;
  return OpenPlace(path, place, error);
}

bool RunHoldsRecordLock(const std::string& path) {
  const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kRunLockAt;
  lock.l_len = 1;
  const bool asked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
  ::close(fd);
  return asked && lock.l_type != F_UNLCK;
}

}  // namespace platform
