/*
 * Keeps a global pointer to the application object constructed last, which the Afx functions read,
 * and runs it by calling InitInstance and then returning ExitInstance's result.
 */
#include "platform/win/app.h"

#include <cstring>

#include "platform/win/dialog.h"
#include "platform/win/message_box.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

int CWinApp::Run(HINSTANCE instance) {
  m_hInstance = instance;
  InitInstance();
  return ExitInstance();
}

BOOL CWinApp::OnCommand(UINT) { return FALSE; }

void CWinApp::OnHelp() {
  // Help is the help file beside the program, as the platform names it.
  char path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut. The buffer's eight spare bytes leave room for
  // ".HLP" after a shorter extension.
  if (n == 0 || n >= MAX_PATH) return;
  char* dot = strrchr(path, '.');
  if (dot != nullptr) strcpy(dot, ".HLP");
  WinHelpA(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr, path, HELP_FINDER, 0);
}

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetInstanceHandle() {
  return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance : GetModuleHandleA(nullptr);
}
