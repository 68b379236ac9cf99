/*
 * Shows message boxes with an OK button, titled with the executable's file name without directory
 * or extension, or with a fixed name when its path cannot be read whole.
 */
#include "platform/win/message_box.h"

std::string ApplicationName() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "TAVOLoadwright";
  std::string name(path, n);
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void ShowMessageBox(HWND owner, const char* text, UINT icon) {
  MessageBoxA(owner, text, ApplicationName().c_str(), MB_OK | icon);
}
