// Paths and texts cross into Win32 as UTF-16: the portable code carries them
// as UTF-8, so that any name in any language survives.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

inline std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

inline std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], n, nullptr, nullptr);
  return text;
}

// A path the file API takes at any length: absolute paths of MAX_PATH and
// more get the "\\?\" prefix that lifts the limit.
inline std::wstring FilePath(const std::string& utf8) {
  std::wstring wide = Utf8ToWide(utf8);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  const bool absolute = wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\';
  if (absolute && wide.size() >= MAX_PATH && wide.compare(0, 4, L"\\\\?\\") != 0) wide = L"\\\\?\\" + wide;
  return wide;
}

}  // namespace platform
