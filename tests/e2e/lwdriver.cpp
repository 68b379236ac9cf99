// lwdriver: drives a running TAVOLoadwright from outside, for the end-to-end
// tests and the demo: finds its windows by caption and control ID, reads
// their texts and marks, answers the file chooser and presses buttons.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/win32/wide.h"
#include "resources/product.h"
#include "resources/resource.h"

namespace {

const char kMainCaption[] = LW_MAIN_CAPTION;
const char kHelp[] =
    "usage: lwdriver COMMAND [ARGS]   (run under the same Wine as the program)\n"
    "\n"
    "  wait-main [SECONDS]      wait for the main window (default 20 s); print its handle\n"
    "  text ID                  print the text of the main window's control ID\n"
    "  fits ID                  print \"fits\" when control ID's text, laid out in the\n"
    "                           dialog's font as the control breaks it, fits its rectangle\n"
    "  enabled ID|main          print 1 when control ID (or the main window) is enabled\n"
    "  set-address A.B.C.D      put the address into the address field\n"
    "  blank-box N              empty box N (1 to 4) of the address field\n"
    "  visible ID               print 1 when control ID is visible, else 0\n"
    "  marks                    print the three marks: Absent, Pending, Ok or Failed\n"
    "  address                  print the address field's boxes, blank ones empty\n"
    "  choose PATH              press File Select and answer the chooser with PATH\n"
    "  cancel-choose            press File Select and cancel the chooser\n"
    "  click ID                 press the main window's button ID\n"
    "  check ID                 check the main window's check box ID\n"
    "  point X Y                print the screen position of client point X,Y\n"
    "  progress [SECONDS]       wait for the progress window, print each status text\n"
    "                           it shows, one per line, until it closes\n"
    "  message [SECONDS] [--keep]  wait for a message box of the program, print its\n"
    "                           text and press its OK button (--keep: leave it open)\n"
    "  rect main|progress|message  print a window's screen rectangle: X Y WIDTH HEIGHT\n"
    "  rect ID                  print control ID's rectangle in the main window's client\n"
    "                           area: X Y WIDTH HEIGHT\n"
    "  about                    choose About from the main window's system menu (posted)\n"
    "  quit                     post WM_QUIT to the program's window thread\n"
    "  close                    press CLOSE and wait for the main window to go\n"
    "  wait-visible ID|progress|message|about [SECONDS]\n"
    "                           wait until the control or the window is visible\n"
    "\n"
    "  end-session [--ending]   ask the main window whether the session may end (print\n"
    "                           1 or 0); --ending: then tell it the session ends\n"
    "\n"
    "ID is a number or a name from resources/resource.h (IDC_UPDATE), or IDOK.\n"
    "Before the command, --main HANDLE drives that main window and --not HANDLE any\n"
    "but that one (two copies side by side).\n"
    "exit status: 0 done, 1 a window was not found in time, 2 bad usage\n";

HWND g_main = nullptr;

#define LW_CONTROL(name) {#name, name}
const struct {
  const char* name;
  int id;
} kControls[] = {
    {"IDOK", IDOK},
    LW_CONTROL(IDC_FILE_SELECT), LW_CONTROL(IDC_IPADDRESS), LW_CONTROL(IDC_UPDATE),
    LW_CONTROL(IDC_ANIMATION),   LW_CONTROL(IDC_PATH),      LW_CONTROL(IDC_VERSION),
    LW_CONTROL(IDC_STATUS),      LW_CONTROL(IDC_DATE),      LW_CONTROL(IDC_THIRD_CAPTION),
    LW_CONTROL(IDC_MARK_SOFT),   LW_CONTROL(IDC_MARK_FPGA), LW_CONTROL(IDC_MARK_VERSION),
    LW_CONTROL(IDC_SAFEBOOT),
};

// A control ID given as a number or by its name; -1 when it is neither.
int ControlId(const char* text) {
  if (text[0] >= '0' && text[0] <= '9') return std::atoi(text);
  for (const auto& control : kControls)
    if (std::strcmp(control.name, text) == 0) return control.id;
  return -1;
}

// Main windows given with --main, or left out with --not.
HWND g_chosen = nullptr;
std::vector<HWND> g_excluded;

struct MainSearch {
  HWND found;
};

BOOL CALLBACK MatchMain(HWND w, LPARAM param) {
  char caption[128] = "";
  GetWindowTextA(w, caption, sizeof caption);
  // Visible once its initialisation is done.
  if (std::strcmp(caption, kMainCaption) != 0 || !IsWindowVisible(w)) return TRUE;
  if (std::find(g_excluded.begin(), g_excluded.end(), w) != g_excluded.end()) return TRUE;
  reinterpret_cast<MainSearch*>(param)->found = w;
  return FALSE;
}

HWND FindMain(double seconds) {
  for (int waited = 0; waited <= seconds * 1000; waited += 50) {
    if (g_chosen != nullptr) {
      if (IsWindow(g_chosen) && IsWindowVisible(g_chosen)) return g_chosen;
    } else {
      MainSearch s{nullptr};
      EnumWindows(MatchMain, reinterpret_cast<LPARAM>(&s));
      if (s.found != nullptr) return s.found;
    }
    Sleep(50);
  }
  return nullptr;
}

HWND ParseHandle(const char* text) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 16)));
}

struct OwnedSearch {
  HWND owner;  // null: any window of the program's process
  int childId;        // a control the window must have; 0: any
  const char* caption;  // null: any
  HWND found;
};

BOOL CALLBACK MatchOwned(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<OwnedSearch*>(param);
  if (!IsWindowVisible(w)) return TRUE;
  if (s->owner != nullptr && GetWindow(w, GW_OWNER) != s->owner) return TRUE;
  DWORD process = 0, mainProcess = 0;
  GetWindowThreadProcessId(w, &process);
  GetWindowThreadProcessId(g_main, &mainProcess);
  if (process != mainProcess || w == g_main) return TRUE;
  char className[32];
  GetClassNameA(w, className, sizeof className);
  if (std::strcmp(className, "#32770") != 0) return TRUE;
  if (s->childId != 0 && GetDlgItem(w, s->childId) == nullptr) return TRUE;
  if (s->caption != nullptr) {
    char caption[128];
    GetWindowTextA(w, caption, sizeof caption);
    if (std::strcmp(caption, s->caption) != 0) return TRUE;
  }
  s->found = w;
  return FALSE;
}

// A dialog owned by `owner` (or by one of its own pop-ups) with the control.
HWND FindOwned(HWND owner, int childId, const char* caption, double seconds) {
  for (int waited = 0; waited <= seconds * 1000; waited += 20) {
    OwnedSearch s{owner, childId, caption, nullptr};
    EnumWindows(MatchOwned, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr) return s.found;
    // The outcome message may be owned by the progress window.
    OwnedSearch progress{owner, IDC_STATUS, nullptr, nullptr};
    EnumWindows(MatchOwned, reinterpret_cast<LPARAM>(&progress));
    if (progress.found != nullptr && progress.found != owner) {
      OwnedSearch inner{progress.found, childId, caption, nullptr};
      EnumWindows(MatchOwned, reinterpret_cast<LPARAM>(&inner));
      if (inner.found != nullptr) return inner.found;
    }
    Sleep(20);
  }
  return nullptr;
}

// Not SMTO_ABORTIFHUNG: a worker that sat in a socket call for longer than
// the hung-window time shows its message box before its modal loop first
// reads messages, and until then Wine calls the box hung.
std::string Text(HWND w) {
  char text[1024] = "";
  SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 10000, nullptr);
  return text;
}

// The mark's look: the colour of its icon's ground.
const char* MarkName(HWND control) {
  // Read off the screen: another program's window DC gives no pixels here.
  POINT p{3, 3};
  ClientToScreen(control, &p);
  HDC dc = GetDC(nullptr);
  COLORREF c = GetPixel(dc, p.x, p.y);
  ReleaseDC(nullptr, dc);
  switch (c) {
    case RGB(128, 128, 128): return "Absent";
    case RGB(255, 255, 0): return "Pending";
    case RGB(0, 0, 255): return "Ok";
    case RGB(255, 0, 0): return "Failed";
    default: {
      static char unknown[32];
      std::snprintf(unknown, sizeof unknown, "Unknown(%06lx)", static_cast<unsigned long>(c));
      return unknown;
    }
  }
}

std::string ApplicationName() { return LW_APPLICATION_NAME; }

int Fail(const char* what) {
  std::fprintf(stderr, "lwdriver: %s\n", what);
  return 1;
}

int Usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

// The file name box of the chooser: the combo box of the explorer-style dialog, else the plain edit.
HWND FileNameBox(HWND chooser) {
  HWND box = GetDlgItem(chooser, 0x47c);  // cmb13
  if (box == nullptr) box = GetDlgItem(chooser, 0x480);  // edt1
  return box;
}

}  // namespace

int Drive(int argc, char** argv);

int main(int argc, char** argv) {
  // The arguments in UTF-8 from the wide command line: a path in any language survives.
  std::vector<std::string> args = platform::Arguments(argc, argv);
  args.insert(args.begin(), argv[0]);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  return Drive(static_cast<int>(args.size()), pointers.data());
}

int Drive(int argc, char** argv) {
  // --main HANDLE: drive that main window (as wait-main printed it);
  // --not HANDLE: any main window but that one (another copy's).
  while (argc >= 3 && (std::strcmp(argv[1], "--main") == 0 || std::strcmp(argv[1], "--not") == 0)) {
    if (argv[1][2] == 'm') g_chosen = ParseHandle(argv[2]);
    else g_excluded.push_back(ParseHandle(argv[2]));
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const double wait = (command == "wait-main" || command == "progress" || command == "message") && argc > 2
                          ? std::atof(argv[2])
                          : command == "wait-visible" && argc > 3 ? std::atof(argv[3]) : 20.0;
  g_main = FindMain(command == "wait-main" ? wait : 5.0);
  if (g_main == nullptr) return Fail("the main window is not there");
  auto control = [&](const char* id) { return GetDlgItem(g_main, ControlId(id)); };

  if (command == "wait-main") {
    std::printf("%llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_main)));
  } else if (command == "text" && argc == 3) {
    std::printf("%s\n", Text(control(argv[2])).c_str());
  } else if (command == "fits" && argc == 3) {
    // The control's text laid out as a static control lays it out (broken at
    // blanks), in the dialog's own font (8 point "MS Sans Serif", as the
    // template gives it) at this display's resolution.
    HWND w = control(argv[2]);
    if (w == nullptr) return Usage();
    RECT client;
    GetClientRect(w, &client);
    HDC dc = GetDC(w);
    LOGFONTW face{};
    face.lfHeight = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
    face.lfCharSet = DEFAULT_CHARSET;
    lstrcpyW(face.lfFaceName, L"MS Sans Serif");
    HFONT font = CreateFontIndirectW(&face);
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring text = platform::Utf8ToWide(Text(w));
    RECT needed{0, 0, client.right, 0};
    DrawTextW(dc, text.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(w, dc);
    if (needed.right <= client.right && needed.bottom <= client.bottom) std::printf("fits\n");
    else std::printf("overflows: the text needs %ldx%ld, the control has %ldx%ld\n", needed.right, needed.bottom,
                     client.right, client.bottom);
  } else if (command == "enabled" && argc == 3) {
    HWND w = std::strcmp(argv[2], "main") == 0 ? g_main : control(argv[2]);
    std::printf("%d\n", IsWindowEnabled(w) ? 1 : 0);
  } else if (command == "set-address" && argc == 3) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(argv[2], "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return Usage();
    SendMessageA(GetDlgItem(g_main, IDC_IPADDRESS), IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
  } else if (command == "blank-box" && argc == 3) {
    // The address field's boxes left to right; the one asked for is emptied
    // as a user clearing it to retype leaves it.
    std::vector<std::pair<LONG, HWND>> boxes;
    for (HWND box = GetWindow(GetDlgItem(g_main, IDC_IPADDRESS), GW_CHILD); box != nullptr;
         box = GetWindow(box, GW_HWNDNEXT)) {
      RECT r;
      GetWindowRect(box, &r);
      boxes.push_back({r.left, box});
    }
    std::sort(boxes.begin(), boxes.end());
    const int which = std::atoi(argv[2]);
    if (which < 1 || which > static_cast<int>(boxes.size())) return Usage();
    SendMessageW(boxes[static_cast<std::size_t>(which - 1)].second, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  } else if (command == "visible" && argc == 3) {
    std::printf("%d\n", IsWindowVisible(control(argv[2])) ? 1 : 0);
  } else if (command == "marks") {
    std::printf("SOFT=%s FPGA=%s Version=%s\n", MarkName(GetDlgItem(g_main, IDC_MARK_SOFT)),
                MarkName(GetDlgItem(g_main, IDC_MARK_FPGA)), MarkName(GetDlgItem(g_main, IDC_MARK_VERSION)));
  } else if (command == "address") {
    // The field's four boxes, left to right (its own messages carry pointers,
    // which do not cross to another program).
    std::vector<std::pair<LONG, std::string>> boxes;
    for (HWND box = GetWindow(GetDlgItem(g_main, IDC_IPADDRESS), GW_CHILD); box != nullptr;
         box = GetWindow(box, GW_HWNDNEXT)) {
      RECT r;
      GetWindowRect(box, &r);
      boxes.push_back({r.left, Text(box)});
    }
    std::sort(boxes.begin(), boxes.end());
    std::string address;
    for (const auto& box : boxes) address += (address.empty() ? "" : ".") + box.second;
    std::printf("%s\n", address.c_str());
  } else if ((command == "choose" && argc == 3) || command == "cancel-choose") {
    // Posted: the chooser runs modally inside the handler.
    PostMessageA(g_main, WM_COMMAND, MAKEWPARAM(IDC_FILE_SELECT, BN_CLICKED), 0);
    HWND chooser = FindOwned(g_main, IDOK, nullptr, 20.0);
    if (chooser == nullptr) return Fail("the file chooser did not open");
    if (command == "cancel-choose") {
      PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    } else {
      HWND box = FileNameBox(chooser);
      if (box == nullptr) return Fail("the chooser has no file name box");
      SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(platform::Utf8ToWide(argv[2]).c_str()));
      PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(chooser, IDOK)));
    }
    for (int waited = 0; IsWindow(chooser) && waited < 10000; waited += 20) Sleep(20);
    if (IsWindow(chooser)) return Fail("the file chooser did not close");
    Sleep(100);
  } else if (command == "click" && argc == 3) {
    if (ControlId(argv[2]) < 0) return Usage();
    PostMessageA(g_main, WM_COMMAND, MAKEWPARAM(ControlId(argv[2]), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control(argv[2])));
  } else if (command == "check" && argc == 3) {
    SendMessageA(control(argv[2]), BM_SETCHECK, BST_CHECKED, 0);
  } else if (command == "point" && argc == 4) {
    POINT p{std::atoi(argv[2]), std::atoi(argv[3])};
    ClientToScreen(g_main, &p);
    std::printf("%ld %ld\n", p.x, p.y);
  } else if (command == "progress") {
    HWND progress = FindOwned(g_main, IDC_STATUS, nullptr, wait);
    if (progress == nullptr) return Fail("the progress window did not open");
    std::string last;
    HWND status = GetDlgItem(progress, IDC_STATUS);
    while (IsWindow(progress)) {
      std::string now = Text(status);
      if (IsWindow(progress) && now != last && !now.empty()) {
        std::printf("%s\n", now.c_str());
        std::fflush(stdout);
        last = now;
      }
      Sleep(20);
    }
    std::printf("closed\n");
  } else if (command == "message") {
    // Its owner may be the progress window, which closes while the box stays.
    HWND box = FindOwned(nullptr, 0xFFFF, ApplicationName().c_str(), wait);
    if (box == nullptr) return Fail("no message box appeared");
    // Every message has words: an empty read is a box not yet answering.
    std::string words = Text(GetDlgItem(box, 0xFFFF));
    for (int waited = 0; words.empty() && IsWindow(box) && waited < 30000; waited += 100) {
      Sleep(100);
      words = Text(GetDlgItem(box, 0xFFFF));
    }
    if (words.empty()) return Fail("the message box has no text");
    std::printf("%s\n", words.c_str());
    std::fflush(stdout);
    if (argc > 3 && std::strcmp(argv[3], "--keep") == 0) return 0;
    // OK pressed; once more a second later while the box still stands (a click
    // posted as the box opens may come before its loop reads it).
    for (int waited = 0; IsWindow(box) && waited < 15000; waited += 20) {
      if (waited % 1000 == 0)
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
      Sleep(20);
    }
    if (IsWindow(box)) return Fail("the message box did not close");
  } else if (command == "rect" && argc == 3 && ControlId(argv[2]) >= 0) {
    HWND w = control(argv[2]);
    if (w == nullptr) return Fail("no such control");
    RECT r;
    GetWindowRect(w, &r);
    MapWindowPoints(nullptr, g_main, reinterpret_cast<POINT*>(&r), 2);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
  } else if (command == "about") {
    PostMessageA(g_main, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  } else if (command == "quit") {
    if (!PostThreadMessageA(GetWindowThreadProcessId(g_main, nullptr), WM_QUIT, 0, 0)) return Fail("cannot post WM_QUIT");
  } else if (command == "rect" && argc == 3) {
    const std::string which = argv[2];
    HWND w = which == "main" ? g_main
             : which == "progress" ? FindOwned(g_main, IDC_STATUS, nullptr, 10.0)
                                   : FindOwned(nullptr, 0xFFFF, ApplicationName().c_str(), 10.0);
    if (w == nullptr) return Fail("no such window");
    RECT r;
    GetWindowRect(w, &r);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
  } else if (command == "wait-visible" && argc >= 3) {
    const std::string which = argv[2];
    bool visible = false;
    for (int waited = 0; !visible && waited <= wait * 1000; waited += 20) {
      if (which == "progress") visible = FindOwned(g_main, IDC_STATUS, nullptr, 0) != nullptr;
      else if (which == "message") visible = FindOwned(nullptr, 0xFFFF, ApplicationName().c_str(), 0) != nullptr;
      else if (which == "about") visible = FindOwned(nullptr, 0, "About Loadwright", 0) != nullptr;
      else if (ControlId(argv[2]) < 0) return Usage();
      else visible = IsWindowVisible(control(argv[2])) != FALSE;
      if (!visible) Sleep(20);
    }
    if (!visible) return Fail("not visible in time");
  } else if (command == "end-session") {
    DWORD_PTR agreed = 0;
    SendMessageTimeoutA(g_main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &agreed);
    std::printf("%d\n", agreed != 0 ? 1 : 0);
    if (argc > 2 && std::strcmp(argv[2], "--ending") == 0 && agreed != 0)
      SendMessageTimeoutA(g_main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, nullptr);
  } else if (command == "close") {
    PostMessageA(g_main, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(control("1")));
    for (int waited = 0; IsWindow(g_main) && waited < 10000; waited += 20) Sleep(20);
    if (IsWindow(g_main)) return Fail("the main window did not close");
  } else {
    return Usage();
  }
  return 0;
}
