/*
 * Wraps the platform's open-file chooser, converting UTF-8 arguments to wide strings and the
 * chosen path back.
 */
#include "platform/dialogs/file_dialog.h"

#include <commdlg.h>

#include <cstring>
#include <string>

#include "platform/system.h"
#include "platform/win32/wide.h"

bool ChooseFileToOpen(HWND owner, const char* filterLabel, const char* filterPattern, const char* initialName,
                      char* path, std::size_t pathSize) {
  // The wide chooser and file names: the ANSI ones turn every character
  // outside the code page into "?".
  std::wstring filter = platform::Utf8ToWide(filterLabel) + L'\0' + platform::Utf8ToWide(filterPattern) + L'\0' + L'\0';
  wchar_t chosen[platform::kPathChars] = {};
  const std::wstring initial = platform::Utf8ToWide(initialName);
  // copy() writes no terminator; the zeroed buffer and the spare last element supply it.
  initial.copy(chosen, platform::kPathChars - 1);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = chosen;
  ofn.nMaxFile = platform::kPathChars;
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  if (GetOpenFileNameW(&ofn) == FALSE) return false;
  const std::string utf8 = platform::WideToUtf8(chosen);
  // The terminator needs a byte too: a path of 10 bytes takes a `pathSize` of 11. Otherwise `path`
  // is left untouched.
  if (utf8.size() >= pathSize) return false;
  std::memcpy(path, utf8.c_str(), utf8.size() + 1);
  return true;
}
