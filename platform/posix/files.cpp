#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <filesystem>

namespace platform {
namespace {

std::string Reason() { return std::strerror(errno); }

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

class PosixAppendingFile final : public AppendingFile {
 public:
  explicit PosixAppendingFile(int fd) : fd_(fd) {}
  ~PosixAppendingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool AppendWhole(const std::string& bytes, std::string& error) override {
    struct stat before {};
    const bool sized = ::fstat(fd_, &before) == 0 && S_ISREG(before.st_mode);
    if (WriteAll(fd_, bytes.data(), bytes.size())) return true;
    error = Reason();
    // A line cut by a full disk is taken back, so that the record never
    // holds half a line.
    if (sized) {
      while (::ftruncate(fd_, before.st_size) != 0 && errno == EINTR) {
      }
    }
    return false;
  }

  bool Close(std::string& error) override {
    const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;  // pipes and devices have nothing to sync
    const std::string syncReason = synced ? "" : Reason();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (synced && closed) return true;
    error = synced ? Reason() : syncReason;
    return false;
  }

 private:
  int fd_;
};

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
    fd_ = -1;
    if (!closed) error = Reason();
    return closed;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = Reason();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return nullptr;
  }
  return std::make_unique<PosixAppendingFile>(fd);
}

std::unique_ptr<WritingFile> CreateWriting(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = Reason();
    return nullptr;
  }
  return std::make_unique<PosixWritingFile>(fd);
}

bool MakeDirectories(const std::string& path, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(path, made);
  if (!made) return true;
  error = made.message();
  return false;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Reason();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return false;
  }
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
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      error = "larger than " + std::to_string(limit >> 20) + " MiB";
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace platform
