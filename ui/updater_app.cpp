/*
 * Starts sockets, then the common controls, then runs the main dialog modally; InitInstance
 * returns FALSE either way, its work being over by then.
 */
#include "ui/updater_app.h"

#include <commctrl.h>

#include "platform/socket.h"
#include "platform/dialogs/message_box.h"
#include "resources/resource.h"
#include "ui/main_dialog.h"

BOOL CUpdaterApp::InitInstance() {
  if (!platform::StartSocketLibrary()) {
    ShowMessageBox(nullptr, LoadStringUtf8(m_hInstance, IDS_SOCKETS_INIT_FAILED).c_str(), MB_ICONEXCLAMATION);
    return FALSE;
  }
  // Set only on success, so ExitInstance does not stop a library that failed to start.
  socketsStarted_ = true;

  // The common controls, the IP address field among them, with their 3-D look.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
  InitCommonControlsEx(&controls);

  CMainDialog dialog;
  m_pMainWnd = &dialog;
  dialog.DoModal();
  // Cleared before dialog leaves scope, so OnCommand's null test cannot pass a dangling pointer.
  m_pMainWnd = nullptr;
  return FALSE;
}

int CUpdaterApp::ExitInstance() {
  if (socketsStarted_) platform::StopSocketLibrary();
  return 0;
}

BOOL CUpdaterApp::OnCommand(UINT id) {
  if (id != ID_HELP) return FALSE;
  OnHelp(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr);
  return TRUE;
}
