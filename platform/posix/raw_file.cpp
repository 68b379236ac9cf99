#include "platform/raw_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// One read call never asks for more than this; larger reads loop.
constexpr std::size_t kMaxReadPerCall = 1u << 30;

class PosixRawFile final : public RawFile {
 public:
  explicit PosixRawFile(int fd) : fd_(fd) {}
  ~PosixRawFile() override { ::close(fd_); }

  bool Size(std::uint64_t& size, std::string& error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      error = std::strerror(errno);
      return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    got = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (got < count) {
      std::size_t ask = count - got;
      if (ask > kMaxReadPerCall) ask = kMaxReadPerCall;
      ssize_t n = ::read(fd_, out + got, ask);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      if (n == 0) break;  // end of file
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<RawFile> OpenRawFileForReading(const char* path) {
  std::string ignored;
  return OpenRawFileForReading(path, ignored);
}

std::unique_ptr<RawFile> OpenRawFileForReading(const char* path, std::string& reason, FileSharing sharing) {
  // Not blocking in the open itself: a FIFO without a writer would wait there for ever.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Only plain files are packages; a directory cannot be opened as a file on Windows either.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return nullptr;
  }
  // The lock is advisory: it keeps our own programs from opening a file that
  // another holds unshared (readers share a lock among themselves).
  if (::flock(fd, (sharing == FileSharing::Readers ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    reason = "another program holds it open";
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<PosixRawFile>(fd);
}

}  // namespace platform
