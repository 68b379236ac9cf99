#include "platform/dialogs/message_box.h"

#include "platform/system.h"
#include "platform/win32/wide.h"

std::string ApplicationName() {
  std::string name = platform::ExecutablePath();
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void ShowMessageBox(HWND owner, const char* text, UINT icon) {
  MessageBoxW(owner, platform::Utf8ToWide(text).c_str(), platform::Utf8ToWide(ApplicationName()).c_str(), MB_OK | icon);
}

void SetWindowTextUtf8(HWND window, const char* text) { SetWindowTextW(window, platform::Utf8ToWide(text).c_str()); }
