// The update command in the real window: what reaches the window during a
// run changes nothing, a failed load is never written, and the outcome box
// is shown every time, owned by the main window.
#include "ui/update_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "scripted_main_dialog.h"
#include "packages.h"
#include "platform/dialogs/message_box.h"
#include "temp_dir.h"
#include "ui/main_dialog.h"

namespace {

// A private message in the WM_APP range, which the system does not use, that tells the window to
// raise its own run's signal.
constexpr UINT kRaiseSignal = WM_APP + 40;

// Replaces the worker thread with a recorder while keeping the real command handling and progress
// window. StartUpdateWorker keeps the run's signal, RunProgressWindow queues kRaiseSignal, and
// OnMessage raises the signal when that message is dispatched, so a run ends without a device.
class CommandDialog : public ScriptedMainDialog {
 public:
  std::vector<std::string> messages;
  int starts = 0;
  std::uint8_t startAddress[4] = {};
  bool startSafeboot = false;
  // Set by StartUpdateWorker, which must come before kRaiseSignal is handled, because OnMessage
  // dereferences it.
  std::shared_ptr<CompletionSignal> signal;
  std::function<void(HWND)> duringRun;  // posts what reaches the window mid-run
  bool realMessages = false;
  std::atomic<bool> progressClosed{false};  // read by the test's worker thread

 protected:
  void ShowMessage(const char* text, UINT icon) override {
    if (realMessages) return CMainDialog::ShowMessage(text, icon);
    messages.push_back(text);
  }
  bool StartUpdateWorker(const std::uint8_t address[4], bool safeboot,
                         std::shared_ptr<CompletionSignal> runSignal) override {
    ++starts;
    // The octets are copied out of the caller's array, so they can be compared after the run.
    for (int i = 0; i < 4; ++i) startAddress[i] = address[i];
    startSafeboot = safeboot;
    signal = std::move(runSignal);
    return true;
  }
  void RunProgressWindow(std::shared_ptr<CompletionSignal> runSignal) override {
    // Whatever is posted now is handled inside the progress window's loop,
    // before the raise that is posted behind it.
    if (duringRun) duringRun(m_hWnd);
    // Addressed to the main window, yet the progress window's modal loop delivers it, because such
    // a loop dispatches messages for the windows of its thread.
    PostMessageA(m_hWnd, kRaiseSignal, 0, 0);
    CMainDialog::RunProgressWindow(std::move(runSignal));
    // Set after the base call returns, so a thread that waits for it knows the modal loop has
    // ended.
    progressClosed = true;
  }
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (message == kRaiseSignal) {
      signal->Raise();
      handled = true;
      return TRUE;
    }
    return ScriptedMainDialog::OnMessage(message, wParam, lParam, handled);
  }
};

class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The internet classes include the IP address control. A dialog template that names an
    // unregistered class fails to create its window.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
    InitCommonControlsEx(&controls);
    dialog.settingsPath = dir.File("TAVOLoadwright.ini");
    good = dir.Write("good.tvf", Bytes(SamplePackage()));
    std::vector<std::uint8_t> damaged = Bytes(SamplePackage());
    // Flips the lowest bit of the last byte, so the package keeps its length but no longer matches
    // its checksum.
    damaged.back() ^= 1;
    bad = dir.Write("damaged.tvf", damaged);
  }
  void Run(std::vector<Step> steps) {
    dialog.RunAsMainWindow(app, std::move(steps));
    EXPECT_FALSE(dialog.runner.watchdogFired) << "the window did not close by itself";
  }
  // Imitates a button's click notification without going through the button, so it reaches the
  // window even when the button is disabled. It is queued, while SendMessageA runs the handler
  // before returning.
  static void Post(HWND d, int id) { PostMessageA(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  static Step Close() { return CloseStep(); }

  CWinApp app;
  TempDir dir;
  CommandDialog dialog;
  std::string good, bad;
};

TEST_F(UpdateCommandTest, AfterAFailedLoadAPostedUpdateSendsNothing) {
  Run({
      [&](HWND d) {
        Post(d, IDC_UPDATE);  // before any load
        dialog.choices = {good, bad};
        // Both selections are sent, so each has finished when its call returns: the good package
        // loads first, then the damaged one fails, and the next UPDATE follows a failed load.
        SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
        SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
        Post(d, IDC_UPDATE);
        SendMessageA(GetDlgItem(d, IDC_UPDATE), BM_CLICK, 0, 0);
      },
      [&](HWND) {
        EXPECT_EQ(dialog.starts, 0);
        // Exactly one message is expected, the one from the damaged load. The UPDATE attempts add
        // none.
        EXPECT_EQ(dialog.messages, std::vector<std::string>{"Data check sum error"});
      },
      Close(),
  });
}

TEST_F(UpdateCommandTest, NothingThatReachesTheWindowDuringARunChangesIt) {
  const std::string second = dir.Write("second.tvf", Bytes(PackageContents{}));
  bool closedMidRun = false;
  // Queues a file selection, a second update, four ways of closing, a Safeboot click and a new
  // address, all ahead of the raise that ends the run.
  dialog.duringRun = [&](HWND d) {
    dialog.choices = {second};
    Post(d, IDC_FILE_SELECT);
    Post(d, IDC_UPDATE);
    Post(d, IDOK);
    Post(d, IDCANCEL);
    PostMessageA(d, WM_CLOSE, 0, 0);
    PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
    PostMessageA(GetDlgItem(d, IDC_SAFEBOOT), BM_CLICK, 0, 0);
    PostMessageA(GetDlgItem(d, IDC_IPADDRESS), IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 9, 9, 9));
  };
  Run({
      [&](HWND d) {
        dialog.choices = {good};
        SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
        SendDlgItemMessageA(d, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 11, 1));
        // Returns when the run's progress window has closed.
        SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
      },
      [&](HWND d) {
        closedMidRun = !IsWindow(d);
        EXPECT_FALSE(dialog.running());
        EXPECT_EQ(dialog.starts, 1);
        // The chooser removes an entry when it is asked, so the one entry queued during the run
        // must still be there.
        EXPECT_EQ(dialog.choices.size(), 1u) << "File Select ran during the run";
        EXPECT_EQ(dialog.job().slots[kSoftwareSlot].length, 3u) << "the package was replaced";
        // The run had the address and the Safeboot state of the moment UPDATE was pressed.
        EXPECT_EQ(std::vector<int>(dialog.startAddress, dialog.startAddress + 4), (std::vector<int>{127, 0, 11, 1}));
        EXPECT_FALSE(dialog.startSafeboot);
        EXPECT_TRUE(IsWindowEnabled(d));
      },
      Close(),
  });
  EXPECT_FALSE(closedMidRun);
}

// The message box of another thread, titled with the application's name.
HWND FindOutcomeBox(HWND owner) {
  struct Search {
    HWND owner, found;
  } s{owner, nullptr};
  // The callback is a plain function pointer and cannot capture, so the owner and the result
  // travel through the LPARAM. Returning FALSE stops the search at the first match, and `found`
  // stays null if there is none.
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        char title[128] = "";
        GetWindowTextA(w, title, sizeof title);
        // Owner and title must both match, so that other visible windows, including message boxes
        // of other programs, are passed over.
        if (IsWindowVisible(w) && GetWindow(w, GW_OWNER) == s->owner && ApplicationName() == title) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// Pumps this thread's messages until `done` or the time runs out.
template <class Done>
bool PumpUntil(Done done, int milliseconds = 10000) {
  // Only the sleeps are counted: the default 10000 allows 1000 rounds of 10 ms, and time spent
  // dispatching messages comes on top.
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (done()) return true;
    MSG msg;
    // Empties the queue in each round. The calling step occupies the window's thread, so without
    // this the main window could not answer messages while the step waits.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    Sleep(10);
  }
  // Checks once more, for a condition that became true during the last sleep.
  return done();
}

TEST_F(UpdateCommandTest, TheOutcomeBoxIsShownEveryTimeOwnedByTheMainWindow) {
  dialog.realMessages = true;
  // Covers both orders. With true, the worker waits until the progress window has closed; with
  // false, it shows the outcome without waiting, and the raise queued by RunProgressWindow ends
  // the run either way.
  for (bool progressClosedFirst : {true, false}) {
    SCOPED_TRACE(progressClosedFirst ? "the progress window closed before the box" : "the box opened over it");
    CommandDialog window;
    window.settingsPath = dialog.settingsPath;
    window.realMessages = true;
    // Declared outside the steps, because the worker starts in the first step and is waited for in
    // the second.
    std::atomic<bool> boxClosed{false};
    std::thread worker;
    window.runner.steps = {
        [&](HWND d) {
          window.choices = {good};
          SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
          window.duringRun = [&](HWND) {
            // The worker: raise, then show the outcome as the real one does.
            worker = std::thread([&, progressClosedFirst] {
              if (progressClosedFirst) {
                while (!window.progressClosed) Sleep(5);
              }
              window.ShowOutcome(MessageForOutcome(Outcome::kWritten));
              boxClosed = true;
            });
          };
          SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
        },
        [&](HWND d) {
          HWND box = nullptr;
          EXPECT_TRUE(PumpUntil([&] { return (box = FindOutcomeBox(d)) != nullptr; })) << "no outcome box";
          if (box != nullptr) {
            EXPECT_EQ(GetWindow(box, GW_OWNER), d);
            // It stays once the progress window is gone.
            EXPECT_FALSE(window.running());
            EXPECT_TRUE(IsWindow(box));
            // Answers the box as its OK button would, and is posted so that this thread does not
            // wait on the worker's.
            PostMessageA(box, WM_COMMAND, IDOK, 0);
          }
          // Pumping must go on until the worker is finished. Closing an owned box can send
          // messages to its owner on this thread, and joining straight away could leave both
          // threads waiting for each other.
          PumpUntil([&] { return boxClosed.load(); });
          // Destroying a std::thread that is still joinable ends the process, so it is joined
          // before the window closes.
          if (worker.joinable()) worker.join();
        },
        Close(),
    };
    app.m_pMainWnd = &window;
    window.DoModal();
    // Cleared before `window` goes out of scope at the end of the pass, so the application keeps
    // no pointer to a destroyed dialog.
    app.m_pMainWnd = nullptr;
    EXPECT_FALSE(window.runner.watchdogFired);
    EXPECT_TRUE(boxClosed);
  }
}

}  // namespace
