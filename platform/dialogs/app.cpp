/*
 * Keeps the application object reachable through one global pointer, set by its constructor, and
 * runs it from start to exit code. Dialogs use it to find the instance handle and the main window,
 * and to pass on commands they do not handle.
 */
#include "platform/dialogs/app.h"

#include <string>

#include "platform/dialogs/message_box.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() {
  // An object that is no longer the registered one must not clear the pointer of its successor.
  if (g_app == this) g_app = nullptr;
}

int CWinApp::Run(HINSTANCE instance) {
  m_hInstance = instance;
  InitInstance();
  return ExitInstance();
}

BOOL CWinApp::OnCommand(UINT) { return FALSE; }

void CWinApp::OnHelp(HWND owner) {
  // Help is the help file beside the program, as the platform names it.
  std::string path = platform::ExecutablePath();
  if (path.empty()) return;
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.find_last_of("\\/");
  // A dot counts only after the last slash: in "C:\my.dir\tool" it belongs to the folder, and the
  // result is "C:\my.dir\tool.HLP".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  path += ".HLP";
  WinHelpW(owner, platform::Utf8ToWide(path).c_str(), HELP_FINDER, 0);
}

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetInstanceHandle() {
  return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance : GetModuleHandleW(nullptr);
}
