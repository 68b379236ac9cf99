/*
 * Answers questions about the running program, its user and its host. What Win32 gives as UTF-16
 * is handed back as UTF-8, or as an empty string when the lookup fails. The buffer form of
 * ExecutablePath rests on the string form and turns that empty string into false.
 */
#include "platform/system.h"

#include <windows.h>

#include <cstring>

#include "platform/win32/wide.h"

namespace platform {

const char kPathSeparator = '\\';

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  const std::string path = ExecutablePath();
  // Empty, or cut short: no path at all.
  if (path.empty() || path.size() >= size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

std::string ExecutablePath() {
  // Grown until the path fits; Windows paths stop at 32767 characters.
  for (DWORD size = 512; size <= 32768; size *= 2) {
    std::wstring path(size, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, &path[0], size);
    if (n == 0) return "";
    // A cut path gives n equal to size, so a 600-character path fails at 512 and fits at 1024.
    if (n < size) return WideToUtf8(path.substr(0, n));
  }
  return "";
}

std::string UserNameOf(unsigned uid) { return "uid " + std::to_string(uid); }

std::string UserName() {
  wchar_t name[257] = L"";
  DWORD size = 257;
  return GetUserNameW(name, &size) ? WideToUtf8(name) : "";
}

std::string HostName() {
  wchar_t name[256] = L"";
  DWORD size = 256;
  return GetComputerNameExW(ComputerNameDnsHostname, name, &size) ? WideToUtf8(name) : "";
}

std::size_t DescriptorsAvailable(std::size_t wanted, std::size_t& limit) {
  limit = 0;
  return wanted;
}

}  // namespace platform
