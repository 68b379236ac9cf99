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

}  // namespace platform
