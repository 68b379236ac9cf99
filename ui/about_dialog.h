// The About box: the application icon, its name and version, and OK.
#pragma once

#include "platform/dialogs/dialog.h"
#include "resources/resource.h"

class CAboutDialog : public CDialog {
 public:
  enum { IDD = IDD_ABOUTBOX };
  CAboutDialog() : CDialog(IDD) {}
};
