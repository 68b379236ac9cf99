#include "platform/system.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

const char kPathSeparator = '/';

void SleepMilliseconds(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  ssize_t n = ::readlink("/proc/self/exe", buffer, size);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = '\0';
    return false;
  }
  buffer[n] = '\0';
  return true;
}

std::string ExecutablePath() {
  for (std::size_t size = 512; size <= 65536; size *= 2) {
    std::string path(size, '\0');
    ssize_t n = ::readlink("/proc/self/exe", &path[0], size);
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < size) return path.substr(0, static_cast<std::size_t>(n));
  }
  return "";
}

}  // namespace platform
