#include "ui/progress_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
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

 protected:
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

TEST_F(ProgressDialogTest, AnimationTurnsOneFramePerTick) {
  CompletionSignal worker;
  worker.Open();
  TestProgressDialog dialog;
  dialog.onTick = [&] {
    if (dialog.ticks.size() == 5) worker.Raise();
  };
  dialog.DoModal();
  EXPECT_EQ(dialog.frames, (std::vector<HICON>{Icon(IDI_CLOCK_12), Icon(IDI_CLOCK_3), Icon(IDI_CLOCK_6),
                                                Icon(IDI_CLOCK_9), Icon(IDI_CLOCK_12), Icon(IDI_CLOCK_3)}));
}

TEST_F(ProgressDialogTest, ReturnEscapeAndAltF4DoNothing) {
  CompletionSignal worker;
  worker.Open();
  TestProgressDialog dialog;
  bool stillOpen = false;
  dialog.runner.steps = {
      [](HWND d) {
        PostKey(d, VK_RETURN);
        PostKey(d, VK_ESCAPE);
        PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
        PostMessageA(d, WM_CLOSE, 0, 0);
        PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
      },
      [&](HWND d) { stillOpen = IsWindow(d) && IsWindowVisible(d); },
  };
  dialog.onTick = [&] {
    if (dialog.ticks.size() == 2) worker.Raise();
  };
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(dialog.ticks.size(), 3u) << "closed by the signal, not by the keys";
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

TEST_F(ProgressDialogTest, WithoutATimerItStillClosesOnlyOnItsSignal) {
  auto signal = std::make_shared<CompletionSignal>(CompletionSignalNameForRun(GetCurrentProcessId(), 900));
  ASSERT_TRUE(signal->Open());
  NoTimerProgressDialog dialog(signal);
  // Three ticks go by with the run still going; the signal comes before the fourth.
  dialog.onTick = [&] {
    if (dialog.ticks.size() == 3) signal->Raise();
  };
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.ticks.size(), 4u) << "closed before its run ended, or not on the tick after it";
}

TEST_F(ProgressDialogTest, AnotherRunsRaiseNeverClosesIt) {
  auto mine = std::make_shared<CompletionSignal>(CompletionSignalNameForRun(GetCurrentProcessId(), 901));
  ASSERT_TRUE(mine->Open());
  // The bare system name (another copy of the program) and an earlier run of this one.
  CompletionSignal bare, earlier(CompletionSignalNameForRun(GetCurrentProcessId(), 900));
  ASSERT_TRUE(bare.Open());
  ASSERT_TRUE(earlier.Open());
  bare.Raise();
  earlier.Raise();
  TestProgressDialog dialog(mine);
  dialog.onTick = [&] {
    if (dialog.ticks.size() == 3) mine->Raise();
  };
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.ticks.size(), 4u) << "closed by a raise that was not its own";
  EXPECT_TRUE(bare.Poll());
}

}  // namespace
