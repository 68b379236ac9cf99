#include "platform/profile.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {
namespace {

// The profile functions stop at MAX_PATH characters: a longer settings path
// is reached through its folder's short name, where the file system has one.
std::wstring ProfilePath(const char* utf8) {
  std::wstring path = Utf8ToWide(utf8);
  if (path.size() < MAX_PATH) return path;
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return path;
  const std::wstring folder = FilePath(WideToUtf8(path.substr(0, slash)));
  std::wstring shortFolder(32768, L'\0');
  const DWORD n = GetShortPathNameW(folder.c_str(), &shortFolder[0], static_cast<DWORD>(shortFolder.size()));
  if (n == 0 || n >= shortFolder.size()) return path;
  shortFolder.resize(n);
  if (shortFolder.compare(0, 4, L"\\\\?\\") == 0) shortFolder.erase(0, 4);
  return shortFolder + path.substr(slash);
}

}  // namespace

// The wide functions, so that a settings file in a folder named in any language is found.
unsigned ProfileReadInt(const char* section, const char* key, int defaultValue, const char* path) {
  return GetPrivateProfileIntW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(), defaultValue,
                               ProfilePath(path).c_str());
}

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
  return WritePrivateProfileStringW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(),
                                    Utf8ToWide(value).c_str(), ProfilePath(path).c_str()) != FALSE;
}

}  // namespace platform
