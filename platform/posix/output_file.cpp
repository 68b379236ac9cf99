#include "platform/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The one uncommitted temporary file of the process, for the signal handler.
char g_pending[4096];
std::atomic<bool> g_havePending{false};

class PosixOutputFile final : public OutputFile {
 public:
  PosixOutputFile(int fd, std::string temporary, std::string target)
      : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      // Gone before the handler forgets it, so that no interrupt between leaves it.
      ::unlink(temporary_.c_str());
      g_havePending = false;
    }
  }

  bool Write(const void* data, std::size_t size, std::string& error) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("cannot write " + target_, error);
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) override {
    if (::pwrite(fd_, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
      return Failed("cannot write " + target_, error);
    return true;
  }

  bool Commit(std::string& error) override {
    // Closed whatever the sync says, so that a failed sync leaks no descriptor.
    const bool synced = ::fsync(fd_) == 0;
    const int syncError = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) {
      if (!synced) errno = syncError;
      return Failed("cannot write " + target_, error);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Failed("cannot replace " + target_, error);
    committed_ = true;
    g_havePending = false;
    return true;
  }

 private:
  static bool Failed(const std::string& what, std::string& error) {
    error = what + ": " + std::strerror(errno);
    return false;
  }
  int fd_;
  std::string temporary_, target_;
  bool committed_ = false;
};

}  // namespace

std::unique_ptr<OutputFile> CreateReplacing(const std::string& target, std::string& error) {
  // mkstemp opens with O_CREAT | O_EXCL: a name already there, a planted
  // link among them, is never opened, and another build gets another name.
  std::string pattern = target + ".XXXXXX";
  // The file and its name for the interrupt handler come into being together:
  // an interrupt in between would leave the file behind.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  int fd = ::mkstemp(&pattern[0]);
  if (fd >= 0 && pattern.size() < sizeof g_pending) {
    std::memcpy(g_pending, pattern.c_str(), pattern.size() + 1);
    g_havePending = true;
  }
  const int openError = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    error = "cannot write " + target + ": " + std::strerror(openError);
    return nullptr;
  }
  // The package gets the permissions a plain new file would (mkstemp makes 0600).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return std::make_unique<PosixOutputFile>(fd, pattern, target);
}

void RemoveUncommittedOutputs() {
  if (g_havePending) ::unlink(g_pending);
}

}  // namespace platform
