#include "platform/dialogs/message_box.h"

#include "platform/system.h"

std::string ApplicationName() {
  std::string name = platform::ExecutablePath();
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void ShowMessageBox(HWND owner, const char* text, UINT icon) {
  MessageBoxA(owner, text, ApplicationName().c_str(), MB_OK | icon);
}
