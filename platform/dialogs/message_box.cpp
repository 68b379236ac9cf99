/*
 * Shows UTF-8 text through the wide window functions, with a second path for text stored as ANSI
 * bytes, and takes the message box caption from the executable's name.
 */
#include "platform/dialogs/message_box.h"

#include <cstring>

#include "platform/system.h"
#include "platform/win32/wide.h"

std::string ApplicationName() {
  std::string name = platform::ExecutablePath();
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind('.');
  // The folder is cut off first, so only the file name's last dot counts: "C:\a.b\my.app.exe"
  // gives "my.app".
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void ShowMessageBox(HWND owner, const char* text, UINT icon) {
  MessageBoxW(owner, platform::Utf8ToWide(text).c_str(), platform::Utf8ToWide(ApplicationName()).c_str(), MB_OK | icon);
}

void SetWindowTextUtf8(HWND window, const char* text) { SetWindowTextW(window, platform::Utf8ToWide(text).c_str()); }

void SetWindowTextAnsiBytes(HWND window, const char* bytes) {
  std::wstring wide;
  const int length = static_cast<int>(std::strlen(bytes));
  if (length > 0) {
    // The first call only measures. As the length is passed without the terminator, `n` counts
    // none, and the string adds its own.
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
    wide.assign(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes, length, &wide[0], n);
  }
  SetWindowTextW(window, wide.c_str());
}

std::string LoadStringUtf8(HINSTANCE instance, UINT id) {
  wchar_t text[256] = L"";
  // The buffer holds 255 characters and a terminator; a longer resource is cut there.
  const int n = LoadStringW(instance, id, text, 256);
  return n > 0 ? platform::WideToUtf8(std::wstring(text, static_cast<std::size_t>(n))) : std::string();
}
