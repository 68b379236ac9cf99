// The main window with its file chooser and settings path scripted, for the
// tests that drive it in process.
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include "dialog_harness.h"
#include "ui/main_dialog.h"

// The step that presses CLOSE, which ends a test's window.
inline Step CloseStep() {
  return [](HWND d) { SendMessageA(GetDlgItem(d, IDOK), BM_CLICK, 0, 0); };
}

class ScriptedMainDialog : public Driven<CMainDialog> {
 public:
  // Runs this window as `app`'s main window with `steps`, the last of which must close it.
  INT_PTR RunAsMainWindow(CWinApp& app, std::vector<Step> steps) {
    runner.steps = std::move(steps);
    app.m_pMainWnd = this;
    const INT_PTR result = DoModal();
    app.m_pMainWnd = nullptr;
    return result;
  }

  std::string settingsPath;
  std::deque<std::string> choices;  // what the chooser returns, in turn; empty: cancelled

 protected:
  bool ChoosePackage(char (&path)[kPathSize]) override {
    if (choices.empty()) return false;
    Copy(choices.front(), path);
    choices.pop_front();
    return true;
  }
  void MakeSettingsPath(char (&path)[kPathSize]) override { Copy(settingsPath, path); }

 private:
  static void Copy(const std::string& text, char (&path)[kPathSize]) {
    std::strncpy(path, text.c_str(), sizeof path - 1);
    path[sizeof path - 1] = '\0';
  }
};
