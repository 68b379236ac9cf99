/*
 * Runs the main window modally in the test's own thread and checks what it shows, saves and
 * refuses. A subclass of the window replaces the points where it would wait for a person or start
 * real work: messages are recorded, held keys come from a list, and a request for a worker is only
 * counted. Each test gives a list of steps that the window's message loop runs one after another,
 * so the effect of a posted message is checked in a later step, that of a sent one at once. The
 * settings file lies in a temporary folder and is shared by the windows of one test. The last step
 * has to close the window, or the harness's watchdog ends it.
 */
#include "ui/main_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "dialog_harness.h"
#include "scripted_main_dialog.h"
#include "packages.h"
#include "resources/product.h"
#include "package/trust.h"
#include "temp_dir.h"
#include "test_keys.h"

namespace {

// One call of ShowMessage. The text is copied, so the tests can read it after the window has gone.
struct ShownMessage {
  std::string text;
  UINT icon;
};

// The window with its contacts to the outside replaced. As ShowMessage opens no box, a click sent
// from a step comes back with its message already recorded; a real box would run a modal loop
// inside the step, which the step runner does not allow.
class TestMainDialog : public ScriptedMainDialog {
 public:
  std::vector<ShownMessage> messages;
  std::vector<int> pressed;  // keys the asynchronous key state reads as pressed
  // What StartUpdateWorker answers; false ends a run at its start, with a message and no progress
  // window.
  bool workerStarts = true;
  int workersAsked = 0;    // UPDATE asked for a worker: the run would have begun
  bool hasPolicy = false;  // false: the machine's own (none in the test prefix)
  // Handed out only while hasPolicy is true. A step may change it while the window is open, so the
  // load and the later UPDATE can meet different policies.
  platform::TrustPolicy policy;

 protected:
  platform::TrustPolicy ReadTrustPolicy() override { return hasPolicy ? policy : CMainDialog::ReadTrustPolicy(); }
  void ShowMessage(const char* text, UINT icon) override { messages.push_back({text, icon}); }
  bool StartUpdateWorker(std::unique_ptr<WorkerHost>, std::shared_ptr<CompletionSignal>) override {
    // Counted before the answer is given, so a start that is then refused counts as asked too.
    // Nothing is run: the host and the signal are simply let go.
    ++workersAsked;
    return workerStarts;
  }
  // Looks the key up in the list instead of the keyboard, so keys held on the test machine cannot
  // change a result.
  bool IsKeyPressed(int key) override { return std::find(pressed.begin(), pressed.end(), key) != pressed.end(); }
};

// Tests that go through a table make a new window for each case and take only the settings path
// from `dialog`: the recorded messages, the worker count and the runner's step index all have to
// start from zero.
class MainDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address field is a common control of the Internet classes, which must be registered
    // before a dialog that holds one can be created.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_INTERNET_CLASSES};
    InitCommonControlsEx(&controls);
    // Set before any window runs, because the address is read when the window starts and written
    // when it closes.
    dialog.settingsPath = dir.File("TAVOLoadwright.ini");
  }

  // Runs the window with the steps; the last step must close it.
  INT_PTR Run(std::vector<Step> steps) {
    INT_PTR result = dialog.RunAsMainWindow(app, std::move(steps));
    EXPECT_FALSE(dialog.runner.watchdogFired) << "the window did not close by itself";
    // A window that closes too early leaves `next` short of the number of steps. Without this
    // check the expectations in the skipped steps would go missing unnoticed.
    EXPECT_EQ(dialog.runner.next, dialog.runner.steps.size()) << "not every step ran";
    return result;
  }

  void WriteSettings(const std::string& text) { dir.Write("TAVOLoadwright.ini", std::vector<std::uint8_t>(text.begin(), text.end())); }

  // The settings file with each CR dropped, so the expected texts can be written with \n alone.
  std::string SettingsText() {
    std::string text;
    for (std::uint8_t c : ReadAll(dialog.settingsPath))
      if (c != '\r') text += char(c);
    return text;
  }

  // LoadIcon gives a shared handle, the same one each time the same resource is loaded, so a mark
  // can be checked by comparing handles.
  static HICON Icon(UINT id) { return LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id)); }
  static HICON MarkOf(HWND dialog, int id) {
    return reinterpret_cast<HICON>(SendDlgItemMessageA(dialog, id, STM_GETICON, 0, 0));
  }
  static DWORD Address(HWND dialog) {
    DWORD address = 0;
    SendDlgItemMessageA(dialog, IDC_IPADDRESS, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    return address;
  }
  // A run leaves marks behind; the next UPDATE turns them Pending again.
  void SetMarkForTest(HWND) {
    // Neither of the two is Pending, so a slot that UPDATE failed to reset would show.
    dialog.SetMark(kSoftwareSlot, StatusMark::Ok);
    dialog.SetMark(kFpgaSlot, StatusMark::Failed);
  }
  // Sent, not posted: the handler has finished when this returns and the step can check on its
  // next line. The command goes straight to the dialog, so it arrives even when the button is
  // disabled.
  static void Click(HWND dialog, int id) { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  static Step Close() { return CloseStep(); }

  CWinApp app;
  TempDir dir;
  TestMainDialog dialog;
};

const int kMarkIds[] = {IDC_MARK_SOFT, IDC_MARK_FPGA, IDC_MARK_VERSION};

TEST_F(MainDialogTest, StartsWithFocusOnCloseUpdateDisabledAndTheStoredAddress) {
  WriteSettings("[NETWORK]\r\nADDR0=127\r\nADDR1=0\r\nADDR2=3\r\nADDR3=7\r\n");
  INT_PTR result = Run({
      [&](HWND d) {
        EXPECT_EQ(WindowText(d), LW_MAIN_CAPTION);
        EXPECT_EQ(GetFocus(), GetDlgItem(d, IDOK));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, IDC_SAFEBOOT)));
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_ABSENT)) << id;
        EXPECT_EQ(Address(d), MAKEIPADDRESS(127, 0, 3, 7));
        EXPECT_EQ(WindowText(GetDlgItem(d, IDC_VERSION)), "Version");
        EXPECT_EQ(WindowText(GetDlgItem(d, IDC_DATE)), "Date:");
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(d, WM_GETICON, ICON_BIG, 0)), Icon(IDR_MAINFRAME));
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(d, WM_GETICON, ICON_SMALL, 0)), Icon(IDR_MAINFRAME));
        // Dragging the minimised window shows the application icon.
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(d, WM_QUERYDRAGICON, 0, 0)), Icon(IDR_MAINFRAME));
      },
      Close(),
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(SettingsText(), "[NETWORK]\nADDR0=127\nADDR1=0\nADDR2=3\nADDR3=7\n");
}

TEST_F(MainDialogTest, FirstStartWithoutSettingsShowsTheDefaultAndWritesIt) {
  Run({
      [&](HWND d) { EXPECT_EQ(Address(d), MAKEIPADDRESS(192, 168, 0, 9)); },
      Close(),
  });
  EXPECT_EQ(SettingsText(), "[NETWORK]\nADDR0=192\nADDR1=168\nADDR2=0\nADDR3=9\n");
}

// CLOSE is IDOK and has the focus at start, so a Return treated in the usual way would press it
// and end the window, and Escape would cancel it.
TEST_F(MainDialogTest, ReturnAndEscapeDoNothing) {
  HWND field = nullptr;
  Run({
      [&](HWND) {
        // The runner posts the next step behind these keys, so they have been handled by the time
        // that step looks at the window.
        PostKey(GetFocus(), VK_RETURN);
        PostKey(GetFocus(), VK_ESCAPE);
      },
      [&](HWND d) {
        EXPECT_TRUE(IsWindowVisible(d));
        // Focus in the address field's first box.
        field = GetWindow(GetDlgItem(d, IDC_IPADDRESS), GW_CHILD);
        // A failed ASSERT leaves only this step. The runner still goes on to the later ones, so
        // the window is closed all the same.
        ASSERT_NE(field, nullptr);
        SetFocus(field);
        PostKey(field, VK_RETURN);
        PostKey(field, VK_ESCAPE);
        PostKey(d, VK_ESCAPE);
        // Ctrl+Break is the dialog manager's cancel, as Escape is.
        PostKey(field, VK_CANCEL);
        PostKey(d, VK_CANCEL);
      },
      [&](HWND d) {
        EXPECT_TRUE(IsWindowVisible(d));
        EXPECT_EQ(GetFocus(), field);
      },
      Close(),
  });
}

TEST_F(MainDialogTest, AboutBoxFromTheSystemMenuClosesWithReturnOrEscape) {
  HWND about = nullptr;
  // Posted because the command opens a modal box: if it were sent, the step would not return until
  // the box closed, and the next step would never be posted. The box's own loop then delivers that
  // step to the main window.
  auto openAbout = [&](HWND d) { PostMessageA(d, WM_SYSCOMMAND, IDM_ABOUTBOX, 0); };
  // Makes a step for one key. `key` is captured by value since the parameter is gone when the step
  // runs; `about` is captured by reference so that checkBack can test the same handle.
  auto checkAbout = [&](WPARAM key) {
    return [&, key](HWND d) {
      about = FindWindowA(nullptr, "About Loadwright");
      ASSERT_NE(about, nullptr);
      // Being owned by the main window and keeping it disabled is what makes the box modal.
      EXPECT_EQ(GetWindow(about, GW_OWNER), d);
      EXPECT_FALSE(IsWindowEnabled(d));
      EXPECT_EQ(WindowText(about), "About Loadwright");
      // The focused control, or the default button when Wine left the focus elsewhere.
      HWND target = GetFocus();
      if (target == nullptr || !IsChild(about, target)) target = GetDlgItem(about, IDOK);
      PostKey(target, key);
    };
  };
  auto checkBack = [&](HWND d) {
    // The old handle must be dead: the box is destroyed, not just hidden.
    EXPECT_FALSE(IsWindow(about));
    EXPECT_TRUE(IsWindowEnabled(d));
    EXPECT_TRUE(IsWindowVisible(d));
  };
  Run({
      [&](HWND d) {
        // FALSE asks for the window's own copy of the menu, with its added items; TRUE would reset
        // it to the standard one.
        HMENU menu = GetSystemMenu(d, FALSE);
        ASSERT_NE(menu, nullptr);
        char text[64] = "";
        GetMenuStringA(menu, IDM_ABOUTBOX, text, sizeof text, MF_BYCOMMAND);
        EXPECT_STREQ(text, "&About Loadwright...");
        const int count = GetMenuItemCount(menu);
        // The About item is the last one and a separator stands right before it, at positions
        // count - 1 and count - 2.
        EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
        EXPECT_EQ(GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
        openAbout(d);
      },
      checkAbout(VK_RETURN),
      checkBack,
      openAbout,
      checkAbout(VK_ESCAPE),
      checkBack,
      Close(),
  });
}

TEST_F(MainDialogTest, LoadsPackagesAndShowsTheirCaptionsAndMarks) {
  const std::string good = dir.Write("good.tvf", Bytes(SamplePackage()));
  std::vector<std::uint8_t> damagedBytes = Bytes(SamplePackage());
  // One bit is flipped and the length stays the same, so it is the checksum that fails and not the
  // size.
  damagedBytes.back() ^= 1;
  const std::string damaged = dir.Write("damaged.tvf", damagedBytes);
  // With both images empty, only the version mark becomes Pending when this package is loaded.
  PackageContents versionOnly = SamplePackage();
  versionOnly.software.clear();
  versionOnly.fpga.clear();
  const std::string empty = dir.Write("empty.tvf", Bytes(versionOnly));
  auto text = [](HWND d, int id) { return WindowText(GetDlgItem(d, id)); };

  Run({
      [&](HWND d) {
        // The first File Select uses up the only choice; the second one in this step finds none
        // left and counts as cancelled.
        dialog.choices = {good};
        Click(d, IDC_FILE_SELECT);
        EXPECT_EQ(text(d, IDC_PATH), good);
        EXPECT_EQ(text(d, IDC_VERSION), "Version 1.2");
        // Month, day and time fields of one digit are padded with a space, not a zero: 9 gives "
        // 9" and 5 gives " 5", while 18 stays as it is.
        EXPECT_EQ(text(d, IDC_DATE), "Date:2010/ 9/ 9 18: 5: 3");
        EXPECT_EQ(text(d, IDC_THIRD_CAPTION), "Version");
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_PENDING)) << id;
        EXPECT_TRUE(dialog.messages.empty());
        // A cancelled chooser changes nothing.
        Click(d, IDC_FILE_SELECT);
        EXPECT_EQ(text(d, IDC_PATH), good);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        EXPECT_EQ(MarkOf(d, IDC_MARK_SOFT), Icon(IDI_MARK_PENDING));
      },
      [&](HWND d) {
        dialog.choices = {damaged};
        Click(d, IDC_FILE_SELECT);
        ASSERT_EQ(dialog.messages.size(), 1u);
        EXPECT_EQ(dialog.messages[0].text, "Data check sum error");
        EXPECT_EQ(dialog.messages[0].icon, static_cast<UINT>(MB_ICONEXCLAMATION));
        EXPECT_EQ(text(d, IDC_PATH), "");
        // After a checksum error the caption still carries a version number, though path and date
        // are cleared. After an open error, in the next step, it goes back to the bare "Version".
        EXPECT_EQ(text(d, IDC_VERSION), "Version 1.2");
        EXPECT_EQ(text(d, IDC_DATE), "Date:");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_ABSENT)) << id;
      },
      [&](HWND d) {
        // Two choices for the two clicks below: first the package without images, then a path
        // where no file exists.
        dialog.choices = {empty, dir.File("typed-but-absent.tvf")};
        Click(d, IDC_FILE_SELECT);
        EXPECT_EQ(MarkOf(d, IDC_MARK_SOFT), Icon(IDI_MARK_ABSENT));
        EXPECT_EQ(MarkOf(d, IDC_MARK_FPGA), Icon(IDI_MARK_ABSENT));
        EXPECT_EQ(MarkOf(d, IDC_MARK_VERSION), Icon(IDI_MARK_PENDING));
        Click(d, IDC_FILE_SELECT);
        // Messages add up over the steps. Index 0 is the checksum error from before and the
        // package without images added none, so the open error is at index 1.
        ASSERT_EQ(dialog.messages.size(), 2u);
        EXPECT_EQ(dialog.messages[1].text, "File open error");
        EXPECT_EQ(text(d, IDC_VERSION), "Version");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
      },
      Close(),
  });
}

// Under the machine's trust policy File Select loads only a package whose
// signature verifies with one of its keys (CNG); a refusal is one message and
// the no-package state.
TEST_F(MainDialogTest, UnderATrustPolicyOnlySignedPackagesLoad) {
  const std::string signedPackage = dir.Write("signed.tvf", Bytes(SamplePackage()));
  dir.Write("signed.tvf.sig", test_keys::FromHex(test_keys::kSamplePackageSignature));
  // The same bytes as the signed package: only the missing .sig file beside it tells the two
  // apart.
  const std::string unsignedPackage = dir.Write("unsigned.tvf", Bytes(SamplePackage()));
  const std::string keys = test_keys::kKey1;
  dialog.hasPolicy = true;
  dialog.policy.present = true;
  dialog.policy.keysPath = "keys.pem";
  dialog.policy.keys = keys;
  auto text = [](HWND d, int id) { return WindowText(GetDlgItem(d, id)); };
  Run({
      [&](HWND d) {
        dialog.choices = {signedPackage};
        Click(d, IDC_FILE_SELECT);
        // The text after << is evaluated only if the check fails, that is when there is a message,
        // so index 0 is not read from an empty list.
        EXPECT_TRUE(dialog.messages.empty()) << dialog.messages[0].text;
        EXPECT_EQ(text(d, IDC_PATH), signedPackage);
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_PENDING)) << id;
      },
      [&](HWND d) {
        dialog.choices = {unsignedPackage};
        Click(d, IDC_FILE_SELECT);
        ASSERT_EQ(dialog.messages.size(), 1u);
        // rfind starting at 0 can match only at the very beginning, so 0 means "starts with"; the
        // rest of the message is left open.
        EXPECT_EQ(dialog.messages[0].text.rfind(TrustMessage::kSignatureMissing, 0), 0u) << dialog.messages[0].text;
        EXPECT_EQ(dialog.messages[0].icon, static_cast<UINT>(MB_ICONEXCLAMATION));
        EXPECT_EQ(text(d, IDC_PATH), "");
        EXPECT_EQ(text(d, IDC_VERSION), "Version");  // as at start, not the refused package's
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_ABSENT)) << id;
      },
      [&](HWND d) {
        // A posted UPDATE after the refusal sends nothing.
        dialog.workerStarts = false;
        Click(d, IDC_UPDATE);
        EXPECT_EQ(dialog.messages.size(), 1u);
      },
      Close(),
  });
}

// The policy is read at File Select and again at UPDATE, and the second reading decides. A package
// loaded under a policy is still written once that policy is gone. One loaded without a policy is
// refused when a policy has appeared since, even the signer's, under which the same file would
// have loaded.
TEST_F(MainDialogTest, UpdateWritesOnlyWhatThePolicyInForceThenTrusts) {
  const std::string package = dir.Write("signed.tvf", Bytes(SamplePackage()));
  dir.Write("signed.tvf.sig", test_keys::FromHex(test_keys::kSamplePackageSignature));
  const std::string key1 = test_keys::kKey1, key2 = test_keys::kKey2;
  // `none` keeps its default values, which stand for a machine without a policy.
  platform::TrustPolicy signer, other, none;
  signer.present = other.present = true;
  signer.keysPath = "signer.pem";
  signer.keys = key1;
  other.keysPath = "other.pem";
  other.keys = key2;
  const struct {
    const char* name;
    platform::TrustPolicy atLoad, atUpdate;
    bool written;
    const char* refusal;  // the start of the message, when refused
  } cases[] = {
      {"the same policy", signer, signer, true, nullptr},
      {"the policy gone", signer, none, true, nullptr},
      {"no policy at all", none, none, true, nullptr},
      {"a policy of another key set since", signer, other, false, TrustMessage::kNotTrusted},
      {"a policy set after the load", none, signer, false, TrustMessage::kNotTrusted},
  };
  auto text = [](HWND d, int id) { return WindowText(GetDlgItem(d, id)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMainDialog fresh;
    fresh.settingsPath = dialog.settingsPath;
    // True in the cases without a policy too: `none` is then what the window reads, and not the
    // setting of the machine the test runs on.
    fresh.hasPolicy = true;
    fresh.workerStarts = false;  // the run ends at its start: what matters is whether it began
    fresh.RunAsMainWindow(app, {
        [&](HWND d) {
          fresh.policy = c.atLoad;
          fresh.choices = {package};
          Click(d, IDC_FILE_SELECT);
          ASSERT_TRUE(fresh.messages.empty()) << fresh.messages[0].text;
        },
        [&](HWND d) {
          fresh.policy = c.atUpdate;
          Click(d, IDC_UPDATE);
          // One message either way: the refused worker's or the policy's. The worker count tells
          // which of the two happened.
          ASSERT_EQ(fresh.messages.size(), 1u);
          EXPECT_EQ(fresh.workersAsked, c.written ? 1 : 0);
          if (c.written) {
            EXPECT_EQ(fresh.messages[0].text, MessageForOutcome(Outcome::kNothingSent).text);
            // Has to leave here: `refusal` is null in the cases that are written and must not
            // reach rfind below.
            return;
          }
          EXPECT_EQ(fresh.messages[0].text.rfind(c.refusal, 0), 0u) << fresh.messages[0].text;
          EXPECT_EQ(text(d, IDC_PATH), "");
          EXPECT_EQ(text(d, IDC_VERSION), "Version");
          EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_UPDATE)));
          for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_ABSENT)) << id;
        },
        CloseStep(),
    });
  }
}

TEST_F(MainDialogTest, SafebootGestureRevealsTheBoxOnlyInsideWithBothKeys) {
  // A point of the rectangle as the window lays it out.
  using Point = POINT (*)(const RECT&);
  // The rectangle is known only once the window is laid out, so a case holds a function and not a
  // point. A lambda without captures converts to the plain function pointer.
  const Point middle = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
  // The point must lie strictly inside, with all four edges counted as outside: for a left edge at
  // 10, x = 10 is refused and x = 11 accepted. PtInRect would not do, as it takes the left and top
  // edges as inside.
  const struct {
    const char* name;
    std::vector<int> keys;
    Point at;
    bool shown;
  } cases[] = {
      {"inside with Shift and Ctrl", {VK_SHIFT, VK_CONTROL}, middle, true},
      {"just inside the corner", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{r.left + 1, r.top + 1}; }, true},
      {"outside", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{r.right + 30, (r.top + r.bottom) / 2}; }, false},
      {"on the left edge", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{r.left, (r.top + r.bottom) / 2}; }, false},
      {"on the right edge", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{r.right, (r.top + r.bottom) / 2}; }, false},
      {"on the top edge", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{(r.left + r.right) / 2, r.top}; }, false},
      {"on the bottom edge", {VK_SHIFT, VK_CONTROL}, [](const RECT& r) { return POINT{(r.left + r.right) / 2, r.bottom}; }, false},
      {"Shift only", {VK_SHIFT}, middle, false},
      {"Ctrl only", {VK_CONTROL}, middle, false},
      {"no keys", {}, middle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMainDialog fresh;
    fresh.settingsPath = dialog.settingsPath;
    fresh.runner.steps = {
        [&](HWND d) {
          // The posted message below carries only MK_RBUTTON, so Shift and Ctrl can reach the
          // window only through IsKeyPressed. They have to be in place before the double-click is
          // handled.
          fresh.pressed = c.keys;
          const POINT p = c.at(fresh.SafebootRevealRect());
          PostMessageA(d, WM_RBUTTONDBLCLK, MK_RBUTTON, MAKELPARAM(p.x, p.y));
        },
        [&](HWND d) {
          EXPECT_EQ(IsWindowVisible(GetDlgItem(d, IDC_SAFEBOOT)) != FALSE, c.shown);
          // The gesture only reveals the box; it must not tick it as well.
          EXPECT_EQ(SendDlgItemMessageA(d, IDC_SAFEBOOT, BM_GETCHECK, 0, 0), BST_UNCHECKED);
        },
        Close(),
    };
    // DoModal is called directly here, so the main window is set by hand. It is cleared again
    // before `fresh` goes out of scope, or the application would keep a pointer to a destroyed
    // window.
    app.m_pMainWnd = &fresh;
    fresh.DoModal();
    app.m_pMainWnd = nullptr;
    // Shows that the step with the checks ran; a window that closed before it would otherwise
    // pass.
    EXPECT_EQ(fresh.runner.next, 3u);
  }
}

TEST_F(MainDialogTest, UpdateWithoutAWorkerOpensNoProgressWindow) {
  const std::string good = dir.Write("good.tvf", Bytes(SamplePackage()));
  dialog.workerStarts = false;
  Run({
      [&](HWND d) {
        dialog.choices = {good};
        Click(d, IDC_FILE_SELECT);
        // Loading has already made the marks Pending. They are changed here so that finding them
        // Pending after UPDATE proves that UPDATE reset them.
        SetMarkForTest(d);
        Click(d, IDC_UPDATE);
        // The marks are prepared before the worker would start.
        for (int id : kMarkIds) EXPECT_EQ(MarkOf(d, id), Icon(IDI_MARK_PENDING)) << id;
        ASSERT_EQ(dialog.messages.size(), 1u);
        EXPECT_EQ(dialog.messages[0].text, "unknown error");
        EXPECT_TRUE(IsWindowEnabled(d));
      },
      Close(),
  });
}

TEST_F(MainDialogTest, SafebootQueryReadsTheBox) {
  Run({
      [&](HWND d) {
        EXPECT_FALSE(dialog.IsSafebootChecked());
        SendDlgItemMessageA(d, IDC_SAFEBOOT, BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_TRUE(dialog.IsSafebootChecked());
        // The third state counts as checked too, so the query must not compare with BST_CHECKED
        // alone.
        SendDlgItemMessageA(d, IDC_SAFEBOOT, BM_SETCHECK, BST_INDETERMINATE, 0);
        EXPECT_TRUE(dialog.IsSafebootChecked());
      },
      Close(),
  });
}

// Each way of closing saves the address; they differ only in the result, IDOK for the CLOSE button
// and IDCANCEL for the close box and WM_CLOSE.
TEST_F(MainDialogTest, AddressIsSavedOnEveryClosingPath) {
  const struct {
    const char* name;
    std::function<void(HWND)> edit;
    std::function<void(HWND)> close;
    INT_PTR result;
    const char* saved;
  } cases[] = {
      {"typed address, CLOSE",
       [](HWND d) { SendDlgItemMessageA(d, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(10, 0, 0, 5)); },
       [](HWND d) { SendMessageA(GetDlgItem(d, IDOK), BM_CLICK, 0, 0); }, IDOK,
       "[NETWORK]\nADDR0=10\nADDR1=0\nADDR2=0\nADDR3=5\n"},
      {"blank field, close box",
       [](HWND d) { SendDlgItemMessageA(d, IDC_IPADDRESS, IPM_CLEARADDRESS, 0, 0); },
       [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL,
       "[NETWORK]\nADDR0=0\nADDR1=0\nADDR2=0\nADDR3=0\n"},
      {"one blank box, WM_CLOSE",
       [](HWND d) {
         SendDlgItemMessageA(d, IDC_IPADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 1, 2, 3));
         HWND box = GetWindow(GetDlgItem(d, IDC_IPADDRESS), GW_CHILD);
         // The boxes are children in some order; blank the one that holds 2.
         for (; box != nullptr; box = GetWindow(box, GW_HWNDNEXT))
           if (WindowText(box) == "2") SetWindowTextA(box, "");
       },
       [](HWND d) { PostMessageA(d, WM_CLOSE, 0, 0); }, IDCANCEL, "[NETWORK]\nADDR0=127\nADDR1=1\nADDR2=0\nADDR3=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMainDialog fresh;
    fresh.settingsPath = dialog.settingsPath;
    fresh.runner.steps = {c.edit, c.close};
    app.m_pMainWnd = &fresh;
    EXPECT_EQ(fresh.DoModal(), c.result);
    app.m_pMainWnd = nullptr;
    EXPECT_FALSE(fresh.runner.watchdogFired);
    EXPECT_EQ(SettingsText(), c.saved);
  }
}

TEST_F(MainDialogTest, CaptionsShowNamesInAnyLanguageAndAmpersandsAsTheyAre) {
  PackageContents contents = SamplePackage();
  contents.versionField = "R&D1.2";
  // A folder and a file named in Japanese and with an emoji.
  const std::filesystem::path wide = dir.path() / std::filesystem::u8path("\xe6\x97\xa5\xe6\x9c\xac") /
                                     std::filesystem::u8path("\xf0\x9f\x98\x80 R&D.tvf");
  std::filesystem::create_directories(wide.parent_path());
  {
    // The stream is opened with the path object, which keeps the wide name, and in binary mode, as
    // text mode would put a CR before each 0x0A byte and alter the package. The block closes the
    // file before the window reads it.
    const std::vector<std::uint8_t> bytes = Bytes(contents);
    std::ofstream out(wide, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Run({
      [&](HWND d) {
        // Choices are given in UTF-8, which can hold both names whatever the code page is.
        dialog.choices = {wide.u8string()};
        Click(d, IDC_FILE_SELECT);
        EXPECT_TRUE(dialog.messages.empty()) << dialog.messages[0].text;
        wchar_t shown[1024] = L"";
        // Read as UTF-16, because GetWindowTextA would lose the characters that the code page does
        // not have.
        GetWindowTextW(GetDlgItem(d, IDC_PATH), shown, 1024);
        EXPECT_EQ(std::wstring(shown), wide.wstring());
        EXPECT_EQ(WindowText(GetDlgItem(d, IDC_VERSION)), "Version R&D1.2");
        // Drawn as it is: no mnemonic underline, no ampersand lost.
        for (int id : {IDC_VERSION, IDC_DATE, IDC_THIRD_CAPTION})
          EXPECT_NE(GetWindowLongA(GetDlgItem(d, id), GWL_STYLE) & SS_NOPREFIX, 0) << id;
      },
      Close(),
  });
}

}  // namespace
