// The system's own text for a Win32 error code, in UTF-8 (the portable code's
// text), whatever the system's language.
#pragma once

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {

inline std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length != 0 && text != nullptr) {
    result = WideToUtf8(std::wstring(text, length));
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
      result.pop_back();
  } else {
    result = "System error " + std::to_string(code);
  }
  if (text != nullptr) LocalFree(text);
  return result;
}

}  // namespace platform
