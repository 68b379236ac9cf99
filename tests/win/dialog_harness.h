// Runs a dialog modally in the test's own thread and drives it through its
// own messages: each step runs inside the dialog's loop (or a loop nested in
// it) after every message the previous step posted has been handled.
#pragma once

#include <windows.h>

#include <functional>
#include <vector>

#include "platform/dialogs/app.h"

constexpr UINT kRunStepMessage = WM_APP + 1;
constexpr UINT_PTR kWatchdogTimer = 99;
constexpr UINT kWatchdogMilliseconds = 30000;

using Step = std::function<void(HWND dialog)>;

// Mixed into a dialog under test: `steps` run in order, one per posted message.
class StepRunner {
 public:
  std::vector<Step> steps;
  std::size_t next = 0;
  bool watchdogFired = false;

  void Start(HWND dialog) {
    SetTimer(dialog, kWatchdogTimer, kWatchdogMilliseconds, nullptr);
    PostMessageA(dialog, kRunStepMessage, 0, 0);
  }
  // True when the message was the runner's; `timedOut` is set when the
  // watchdog fired and the dialog must end itself.
  bool Handle(HWND dialog, UINT message, WPARAM wParam, bool& timedOut) {
    timedOut = false;
    if (message == kRunStepMessage) {
      if (next < steps.size()) {
        // The next step is posted behind whatever this one posted. A step must
        // not open a modal loop itself: it posts the message that does.
        std::size_t index = next++;
        steps[index](dialog);
        if (next < steps.size()) PostMessageA(dialog, kRunStepMessage, 0, 0);
      }
      return true;
    }
    if (message == WM_TIMER && wParam == kWatchdogTimer) {
      // A test that never closes its window ends here instead of hanging.
      watchdogFired = true;
      timedOut = true;
      KillTimer(dialog, kWatchdogTimer);
      HWND popup = GetLastActivePopup(dialog);
      if (popup != dialog) PostMessageA(popup, WM_COMMAND, IDOK, 0);
      return true;
    }
    return false;
  }
};

inline void PostKey(HWND target, WPARAM key) {
  PostMessageA(target, WM_KEYDOWN, key, 1);
  PostMessageA(target, WM_KEYUP, key, 0xC0000001);
}

inline std::string WindowText(HWND window) {
  char text[512] = "";
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// A dialog under test, running `runner.steps` inside its own loop.
template <class Dialog>
class Driven : public Dialog {
 public:
  StepRunner runner;

 protected:
  BOOL OnInitDialog() override {
    BOOL result = Dialog::OnInitDialog();
    runner.Start(this->m_hWnd);
    return result;
  }
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    bool timedOut;
    if (runner.Handle(this->m_hWnd, message, wParam, timedOut)) {
      handled = true;
      return TRUE;
    }
    return Dialog::OnMessage(message, wParam, lParam, handled);
  }
  void OnTimer(UINT_PTR id) override {
    bool timedOut;
    if (!runner.Handle(this->m_hWnd, WM_TIMER, id, timedOut)) return Dialog::OnTimer(id);
    // Ended directly: a window whose own OK action does nothing still closes.
    if (timedOut) this->EndDialog(IDABORT);
  }
};
