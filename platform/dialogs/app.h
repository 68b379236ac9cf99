// The application object: one per program, reached through AfxGetApp().
#pragma once

#include <windows.h>

class CDialog;

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Called by WinMain: InitInstance, then ExitInstance. Returns the exit code.
  int Run(HINSTANCE instance);

  HINSTANCE m_hInstance = nullptr;
  // The main window while it runs; owner of the other windows' message boxes.
  CDialog* m_pMainWnd = nullptr;

 protected:  // what an application overrides
  // Runs the program; FALSE ends it without a message loop of its own.
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }

 public:
  // Commands no window handled: the application's command map.
  virtual BOOL OnCommand(UINT id);
  // The platform's help handler: the help file beside the program, over `owner`.
  void OnHelp(HWND owner);
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
