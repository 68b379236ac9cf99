#include "ui/progress_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "device/status_line.h"
#include "dialog_harness.h"

namespace {

class TestProgressDialog : public Driven<CProgressDialog> {
 public:
  explicit TestProgressDialog(std::shared_ptr<CompletionSignal> signal = std::make_shared<CompletionSignal>()) {
    signal_ = std::move(signal);
  }
  std::vector<UINT_PTR> ticks;
  std::vector<std::string> texts;  // the status text after each tick
  std::vector<HICON> frames;       // the animation icon after each tick
  std::function<void()> onTick;    // runs just before each tick
  int paints = 0;                  // WM_PAINT messages served

 protected:
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (message == WM_PAINT) ++paints;
    return Driven<CProgressDialog>::OnMessage(message, wParam, lParam, handled);
  }
  void OnTimer(UINT_PTR id) override {
    if (id != kTimerId) return Driven<CProgressDialog>::OnTimer(id);
    if (onTick) onTick();
    Driven<CProgressDialog>::OnTimer(id);
    ticks.push_back(id);
    texts.push_back(WindowText(GetDlgItem(IDC_STATUS)));
    frames.push_back(reinterpret_cast<HICON>(SendDlgItemMessageA(m_hWnd, IDC_ANIMATION, STM_GETICON, 0, 0)));
  }
};

HICON Icon(UINT id) { return LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id)); }

class ProgressDialogTest : public ::testing::Test {
 protected:
  CWinApp app;
};

TEST_F(ProgressDialogTest, StaysUpUntilTheFirstTickAfterTheSignal) {
  StatusLine::Write("Connecting ....");
  TestProgressDialog dialog;
  CompletionSignal worker;
  worker.Open();
  // The third tick sees the signal raised just before it.
  dialog.onTick = [&] {
    if (dialog.ticks.size() == 2) {
      StatusLine::Write("Programing ....");
      worker.Raise();
    } else if (dialog.ticks.size() == 1) {
      StatusLine::Write("Transfer.. [      1024/      1025]");
    }
  };
  dialog.runner.steps = {[](HWND d) {
    EXPECT_EQ(WindowText(GetDlgItem(d, IDC_STATUS)), "Updating . . . ");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, IDOK)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDOK)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, IDCANCEL)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDCANCEL)));
  }};
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.texts, (std::vector<std::string>{"Connecting ....", "Transfer.. [      1024/      1025]",
                                                     "Programing ...."}));
  EXPECT_EQ(dialog.frames, (std::vector<HICON>{Icon(IDI_CLOCK_12), Icon(IDI_CLOCK_3), Icon(IDI_CLOCK_6)}));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_FALSE(worker.Poll()) << "the window consumes the signal";
}

TEST_F(ProgressDialogTest, SignalRaisedBeforeTheWindowOpenedIsNotLost) {
  CompletionSignal worker;
  worker.Open();
  worker.Raise();
  TestProgressDialog dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // It closes only in a tick: up until its first one, then closed by it.
  EXPECT_EQ(dialog.ticks.size(), 1u);
}

}  // namespace

namespace {

// A window whose timer cannot be had.
class NoTimerProgressDialog : public TestProgressDialog {
 public:
  using TestProgressDialog::TestProgressDialog;

 protected:
  UINT_PTR StartTicks() override { return 0; }
};

// Whatever comes first (keys, another run's raise, no timer), the window closes
// on the tick after its own signal and no other, the clock turning a frame a
// tick, and what is to be painted is painted before the next tick.
TEST_F(ProgressDialogTest, ClosesOnlyOnTheTickAfterItsOwnSignal) {
  const struct {
    const char* name;
    bool timer;        // false: the window's timer cannot be had
    std::size_t raiseAt;  // the run's signal is raised before this tick
    bool keys;         // Return, Escape, Alt+F4 and the close commands posted first
    bool otherRaises;  // another copy's and an earlier run's signals raised first
  } cases[] = {
      {"the animation turns one frame a tick", true, 5, false, false},
      {"Return, Escape and Alt+F4 do nothing", true, 2, true, false},
      {"without a timer", false, 3, false, false},
      {"another run's raise never closes it", true, 3, false, true},
  };
  const HICON clock[] = {Icon(IDI_CLOCK_12), Icon(IDI_CLOCK_3), Icon(IDI_CLOCK_6), Icon(IDI_CLOCK_9)};
  unsigned run = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = std::make_shared<CompletionSignal>(CompletionSignalNameForRun(GetCurrentProcessId(), ++run));
    ASSERT_TRUE(signal->Open());
    // The bare system name (another copy of the program) and an earlier run of this one.
    CompletionSignal bare, earlier(CompletionSignalNameForRun(GetCurrentProcessId(), run - 1));
    if (c.otherRaises) {
      ASSERT_TRUE(bare.Open());
      ASSERT_TRUE(earlier.Open());
      bare.Raise();
      earlier.Raise();
    }
    std::unique_ptr<TestProgressDialog> dialog = c.timer ? std::make_unique<TestProgressDialog>(signal)
                                                         : std::make_unique<NoTimerProgressDialog>(signal);
    bool stillOpen = true;
    if (c.keys)
      dialog->runner.steps = {
          [](HWND d) {
            PostKey(d, VK_RETURN);
            PostKey(d, VK_ESCAPE);
            PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
            PostMessageA(d, WM_CLOSE, 0, 0);
            PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
          },
          [&](HWND d) { stillOpen = IsWindow(d) && IsWindowVisible(d); },
      };
    int paintsAtLastTick = -1;
    std::size_t unpainted = 0;  // ticks that came with the last tick's painting still waiting
    dialog->onTick = [&] {
      if (paintsAtLastTick >= 0 && dialog->paints == paintsAtLastTick) ++unpainted;
      InvalidateRect(dialog->GetSafeHwnd(), nullptr, TRUE);
      paintsAtLastTick = dialog->paints;
      if (dialog->ticks.size() == c.raiseAt) signal->Raise();
    };
    EXPECT_EQ(dialog->DoModal(), IDOK);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(unpainted, 0u) << "the ticks kept the window from painting";
    EXPECT_EQ(dialog->ticks.size(), c.raiseAt + 1) << "closed before its run ended, or not on the tick after it";
    if (c.timer) {
      for (std::size_t i = 0; i < dialog->frames.size(); ++i) EXPECT_EQ(dialog->frames[i], clock[i % 4]) << i;
    }
    if (c.otherRaises) {
      EXPECT_TRUE(bare.Poll()) << "another copy's signal was taken";
    }
  }
}

}  // namespace
