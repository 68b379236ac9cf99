/*
 * Turns text between UTF-8 and the forms Windows uses: the command line comes in as UTF-8
 * arguments, and UTF-8 goes out in the ANSI code page only when every character has a place there.
 */
#include "platform/text.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/wide.h"

namespace platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool ToWindowText(const std::string& utf8, std::string& bytes) {
  bytes.clear();
  // MultiByteToWideChar fails on a length of 0, so empty text succeeds here first.
  if (utf8.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  BOOL usedDefault = FALSE;
  // Sizes the result and reports unmappable characters; without the flag a look-alike could take
  // their place unnoticed.
  const int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr, &usedDefault);
  if (m <= 0 || usedDefault) return false;
  bytes.assign(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, &bytes[0], m, nullptr, &usedDefault);
  return !usedDefault;
}

}  // namespace platform
