#include "platform/system.h"

#include <windows.h>

namespace platform {

const char kPathSeparator = '\\';

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  DWORD n = ::GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
  // A full buffer means the path was cut short.
  if (n == 0 || n >= size) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

std::string ExecutablePath() {
  // Grown until the path fits; Windows paths stop at 32767 characters.
  for (DWORD size = 512; size <= 32768; size *= 2) {
    std::string path(size, '\0');
    DWORD n = ::GetModuleFileNameA(nullptr, &path[0], size);
    if (n == 0) return "";
    if (n < size) return path.substr(0, n);
  }
  return "";
}

}  // namespace platform
