/*
 * Examines, reads and writes the standard streams directly through descriptors 0 to 2. Nothing is
 * buffered here, so text printed through stdio has to be flushed first to keep its order.
 * OpenMissingStandardStreams belongs before other files are opened, since a file opened while one
 * of the three is closed could take its number and receive the program's output.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// A positive number from the environment, or 0.
int FromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "80" gives 80, while "80x", "-5" and "100000" give 0.
  return *end == '\0' && value > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

}  // namespace

TerminalInfo StandardOutputTerminal() {
  TerminalInfo info;
  info.terminal = ::isatty(STDOUT_FILENO) != 0;
  if (!info.terminal) return info;
  const char* term = std::getenv("TERM");
  info.canMoveCursor = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    // A terminal may report 0 for a size it does not know; the default then stays.
    if (size.ws_col > 0) info.columns = size.ws_col;
    if (size.ws_row > 0) info.rows = size.ws_row;
  }
  // A usable value in the environment wins over what the terminal reported.
  if (const int columns = FromEnvironment("COLUMNS")) info.columns = columns;
  if (const int rows = FromEnvironment("LINES")) info.rows = rows;
  return info;
}

// write may take only part, so the loop goes on with the rest; after a failure, some of the data
// may already be out.
bool WriteStandardOutput(const char* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OpenMissingStandardStreams() {
  bool outputClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputClosed = true;
    // The lowest free descriptor is this one.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  // True tells the caller that output was closed at the start, because later writes to /dev/null
  // would succeed and hide it.
  return outputClosed;
}

}  // namespace platform

namespace platform {
namespace {

class StandardInputFile final : public RawFile {
 public:
  bool Size(std::uint64_t& size, std::string& error) override {
    struct stat st {};
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || at < 0) {
      error = "standard input is not a regular file";
      return false;
    }
    // Only what is left from the current position counts: 200 bytes into a file of 1000 gives 800,
    // and a position past the end gives 0.
    size = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    return true;
  }
  // Reads on through short reads, as pipes give them, so success with got below count means the
  // input has ended.
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    got = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (got < count) {
      const ssize_t n = ::read(STDIN_FILENO, out + got, std::min<std::size_t>(count - got, 1u << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RawFile> StandardInput() { return std::make_unique<StandardInputFile>(); }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

}  // namespace platform
