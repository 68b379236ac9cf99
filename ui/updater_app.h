// The application: starts Windows Sockets 1.1 and runs the main window.
#pragma once

#include "platform/dialogs/app.h"

class CUpdaterApp : public CWinApp {
 protected:
  BOOL InitInstance() override;
  int ExitInstance() override;

 public:
  // The command map: the standard Help command goes to the help handler.
  BOOL OnCommand(UINT id) override;

 private:
  bool socketsStarted_ = false;
};
