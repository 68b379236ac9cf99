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

class CommandDialog : public ScriptedMainDialog {
 public:
  std::vector<std::string> messages;
  int starts = 0;
  std::uint8_t startAddress[4] = {};
  bool startSafeboot = false;
  std::shared_ptr<CompletionSignal> signal;
  std::function<void(HWND)> duringRun;  // posts what reaches the window mid-run
  // The run's worker, given its host; none: the host goes at once and the
  // test raises the signal from the window.
  std::function<void(std::unique_ptr<WorkerHost>)> worker;
  bool progressOpens = true;
  bool realMessages = false;
  std::atomic<bool> progressClosed{false};  // read by the test's worker thread
  std::atomic<bool> closed{false};          // the main window's loop has ended

 protected:
  void BeforeDestroy() override {
    closed = true;
    ScriptedMainDialog::BeforeDestroy();
  }
  void ShowMessage(const char* text, UINT icon) override {
    if (realMessages) return CMainDialog::ShowMessage(text, icon);
    messages.push_back(text);
  }
  bool StartUpdateWorker(std::unique_ptr<WorkerHost> host, std::shared_ptr<CompletionSignal> runSignal) override {
    ++starts;
    host->GetAddress(startAddress);
    startSafeboot = host->IsSafebootChecked();
    signal = std::move(runSignal);
    if (worker) worker(std::move(host));
    return true;
  }
  INT_PTR ShowProgressWindow(CProgressDialog& progress) override {
    // Whatever is posted now is handled inside the progress window's loop,
    // before the raise that is posted behind it.
    if (duringRun) duringRun(m_hWnd);
    if (!worker) PostMessageA(m_hWnd, kRaiseSignal, 0, 0);
    const INT_PTR result = progressOpens ? CMainDialog::ShowProgressWindow(progress) : -1;
    progressClosed = true;
    return result;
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
    // The About box's own loop would hold the progress window until it closed.
    PostMessageA(d, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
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
        EXPECT_EQ(dialog.choices.size(), 1u) << "File Select ran during the run";
        EXPECT_EQ(dialog.job().slots[kSoftwareSlot].length, 3u) << "the package was replaced";
        // The run had the address and the Safeboot state of the moment UPDATE was pressed.
        EXPECT_EQ(std::vector<int>(dialog.startAddress, dialog.startAddress + 4), (std::vector<int>{127, 0, 11, 1}));
        EXPECT_FALSE(dialog.startSafeboot);
        EXPECT_TRUE(IsWindowEnabled(d));
        EXPECT_EQ(FindWindowA(nullptr, "About Loadwright"), nullptr) << "the About box opened during the run";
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

namespace {

// Waits, without serving this thread's messages, until `done` or the time runs out.
template <class Done>
bool WaitUntil(Done done, int milliseconds = 10000) {
  for (int waited = 0; waited < milliseconds && !done(); waited += 10) Sleep(10);
  return done();
}

// The run's progress window, shown over `main`.
HWND FindProgressWindow(HWND main) {
  struct Search {
    HWND main, found;
  } s{main, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        if (IsWindowVisible(w) && GetWindow(w, GW_OWNER) == s->main && GetDlgItem(w, IDC_STATUS) != nullptr) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// However the run's window side ends early (the main window closed between
// the signal and the outcome box, a WM_QUIT while the worker writes, no
// progress window to be had), the run ends only with the worker's, and its
// outcome box is shown, owned by the main window, which stays until the box
// is closed.
TEST_F(UpdateCommandTest, TheRunEndsOnlyWithTheWorkersAndItsOutcomeIsShown) {
  enum class Early { ClosedBeforeTheBox, QuitDuringTheWrite, NoProgressWindow };
  const struct {
    const char* name;
    Early early;
  } cases[] = {
      {"the main window closed between the signal and the box", Early::ClosedBeforeTheBox},
      {"a WM_QUIT while the worker writes", Early::QuitDuringTheWrite},
      {"the progress window cannot open", Early::NoProgressWindow},
  };
  const DWORD uiThread = GetCurrentThreadId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandDialog window;
    window.settingsPath = dialog.settingsPath;
    window.realMessages = true;
    window.progressOpens = c.early != Early::NoProgressWindow;
    HWND main = nullptr;
    std::atomic<bool> raised{false}, stayedAfterQuit{false}, disabledUntilRaised{false};
    std::atomic<bool> boxShown{false}, boxOwnedByMain{false}, boxClosed{false};
    std::thread worker, user;
    window.worker = [&](std::unique_ptr<WorkerHost> host) {
      worker = std::thread([&, host = std::move(host)]() mutable {
        if (c.early == Early::QuitDuringTheWrite) {
          WaitUntil([&] { return FindProgressWindow(main) != nullptr; });
          PostThreadMessageA(uiThread, WM_QUIT, 0, 0);
          // A status written after the quit still reaches the window on a later tick.
          StatusLine::Write("Transfer.. [      1024/      1025]");
          stayedAfterQuit = WaitUntil([&] {
            HWND progress = FindProgressWindow(main);
            return progress != nullptr && WindowText(GetDlgItem(progress, IDC_STATUS)) == "Transfer.. [      1024/      1025]";
          });
        } else if (c.early == Early::NoProgressWindow) {
          disabledUntilRaised = WaitUntil([&] { return !IsWindowEnabled(main); });
        }
        raised = true;
        window.signal->Raise();
        if (c.early == Early::ClosedBeforeTheBox) WaitUntil([&] { return window.closed.load(); });
        host->ShowOutcome(MessageForOutcome(Outcome::kWritten));
        boxClosed = true;
        host.reset();  // the worker's end
      });
      // The user, who reads the box and closes it.
      user = std::thread([&] {
        HWND box = nullptr;
        boxShown = WaitUntil([&] { return (box = FindOutcomeBox(main)) != nullptr; }, 20000);
        if (box == nullptr) return;
        boxOwnedByMain = GetWindow(box, GW_OWNER) == main && IsWindow(main);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
      });
    };
    std::vector<Step> steps = {[&](HWND d) {
      main = d;
      window.choices = {good};
      SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
      // Returns when the run has ended on the window's side.
      SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
      EXPECT_TRUE(raised) << "the window's run ended before the worker's";
    }};
    // The quit, kept until the run ended, closes the main window.
    if (c.early != Early::QuitDuringTheWrite) steps.push_back(Close());
    app.m_pMainWnd = &window;
    window.runner.steps = std::move(steps);
    window.DoModal();
    app.m_pMainWnd = nullptr;
    EXPECT_TRUE(boxClosed) << "the main window went before the outcome box was closed";
    if (worker.joinable()) worker.join();
    if (user.joinable()) user.join();
    EXPECT_FALSE(window.runner.watchdogFired);
    EXPECT_EQ(window.runner.next, window.runner.steps.size());
    EXPECT_TRUE(boxShown) << "no outcome box";
    EXPECT_TRUE(boxOwnedByMain) << "the box was not owned by the main window, or that was gone";
    MSG quit;
    const bool quitPassedOn = PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    EXPECT_EQ(quitPassedOn, c.early == Early::QuitDuringTheWrite);
    if (c.early == Early::QuitDuringTheWrite) {
      EXPECT_TRUE(stayedAfterQuit) << "the progress window closed on the quit";
    }
    if (c.early == Early::NoProgressWindow) {
      EXPECT_TRUE(disabledUntilRaised) << "the main window took input mid-run";
    }
  }
}

}  // namespace
