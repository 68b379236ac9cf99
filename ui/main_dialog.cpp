#include "ui/main_dialog.h"

#include "package/seen_load.h"
#include "package/trust.h"

#include "platform/dialogs/app.h"
#include "platform/dialogs/file_dialog.h"
#include "platform/dialogs/message_box.h"
#include "ui/about_dialog.h"
#include "ui/progress_dialog.h"

UINT MarkIcon(StatusMark mark) {
  switch (mark) {
    case StatusMark::Pending: return IDI_MARK_PENDING;
    case StatusMark::Ok: return IDI_MARK_OK;
    case StatusMark::Failed: return IDI_MARK_FAILED;
    case StatusMark::Absent: break;
  }
  return IDI_MARK_ABSENT;
}

CMainDialog::CMainDialog()
    : CDialog(IDD), icon_(LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

void CMainDialog::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_IPADDRESS, address_);
  DDX_Control(pDX, IDC_SAFEBOOT, safeboot_);
  DDX_Control(pDX, IDC_MARK_SOFT, marks_[kSoftwareSlot]);
  DDX_Control(pDX, IDC_MARK_FPGA, marks_[kFpgaSlot]);
  DDX_Control(pDX, IDC_MARK_VERSION, marks_[kVersionStringSlot]);
}

BOOL CMainDialog::OnInitDialog() {
  CDialog::OnInitDialog();

  wchar_t about[64] = L"";
  HMENU systemMenu = GetSystemMenu(m_hWnd, FALSE);
  if (systemMenu != nullptr && LoadStringW(AfxGetInstanceHandle(), IDS_ABOUTBOX, about, 64) > 0) {
    AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, about);
  }
  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

  MakeSettingsPath(job_.settingsPath);
  const Octets octets = LoadSettings(job_.settingsPath);
  address_.SetAddress(MAKEIPADDRESS(octets.value[0], octets.value[1], octets.value[2], octets.value[3]));
  return TRUE;
}

void CMainDialog::MakeSettingsPath(char (&path)[kPathSize]) { BuildSettingsPath(path); }

BOOL CMainDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
  // A disabled window still takes clicks sent as messages (automation,
  // screen readers): during a run none of them may act.
  if (running_ || closing_) return TRUE;
  switch (LOWORD(wParam)) {
    case IDC_FILE_SELECT: OnFileSelect(); return TRUE;
    case IDC_UPDATE: OnUpdate(); return TRUE;
    default: return CDialog::OnCommand(wParam, lParam);
  }
}

BOOL CMainDialog::OnSysCommand(UINT id, LPARAM) {
  if ((id & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
  // Posted during a run, the About box's loop would run inside the progress
  // window's and hold it (and the finished run's windows) until it closed.
  if (running_ || closing_) return TRUE;
  CAboutDialog about;
  about.DoModal();
  return TRUE;
}

void CMainDialog::BeforeDestroy() {
  closing_ = true;
  if (liveWorkers_ == 0) return;
  EnableWindow(m_hWnd, FALSE);
  RunMessagesUntil([this] { return liveWorkers_ == 0; }, kWorkerPollMilliseconds);
}

void CMainDialog::OnDestroy() {
  CDialog::OnDestroy();
  // The address field still exists while its parent is destroyed.
  SaveAddress();
}

void CMainDialog::SaveAddress() {
  Octets octets;
  GetAddress(octets.value);
  SaveSettings(job_.settingsPath, octets);
}

void CMainDialog::SetShutdownReason(bool blocked) {
  // Windows Vista and later show the reason on the shut-down screen.
  using Create = BOOL(WINAPI*)(HWND, LPCWSTR);
  using Destroy = BOOL(WINAPI*)(HWND);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  if (user == nullptr) return;
  if (blocked) {
    auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonCreate")));
    if (create != nullptr) create(m_hWnd, L"Firmware is being written to the device.");
  } else {
    auto destroy = reinterpret_cast<Destroy>(reinterpret_cast<void*>(GetProcAddress(user, "ShutdownBlockReasonDestroy")));
    if (destroy != nullptr) destroy(m_hWnd);
  }
}

bool CMainDialog::ChoosePackage(char (&path)[kPathSize]) {
  return ChooseFileToOpen(m_hWnd, "UPDATE", "*.tvf", "*.tvf", path, sizeof path);
}

void CMainDialog::ShowMessage(const char* text, UINT icon) { ShowMessageBox(m_hWnd, text, icon); }

bool CMainDialog::IsKeyPressed(int key) { return GetAsyncKeyState(key) != 0; }

platform::TrustPolicy CMainDialog::ReadTrustPolicy() { return platform::ReadTrustPolicy(); }

void CMainDialog::OnFileSelect() {
  char path[kPathSize];
  if (!ChoosePackage(path)) return;
  LoadResult result;
  {
    CWaitCursor wait;
    const platform::TrustPolicy policy = ReadTrustPolicy();
    digestKnown_ = false;
    loadedPath_ = path;
    if (!policy.present) {
      result = LoadPackage(job_, path, *this);
    } else {
      // Under the machine's policy a package loads only when PACKAGE.sig
      // verifies with one of its keys: checked once the loader's own checks
      // pass, against the bytes it read, before UPDATE is enabled. Its
      // digest is kept for UPDATE's check against the policy then in force.
      SeenPackage seen;
      result = LoadPackageSeen(job_, path, *this, platform::FileSharing::None, seen,
                               [&](const SeenPackage& whole) { return CheckUnderPolicy(policy, path, whole.digest); });
      loadedDigest_ = seen.digest;
      digestKnown_ = result.Ok();
    }
    // A refused package leaves nothing of itself, its version caption neither.
    if (result.kind == LoadResult::Kind::Refused) ResetToNoPackage(job_, *this);
  }
  if (!result.Ok())
    ShowMessage(result.Text(), result.kind == LoadResult::Kind::ReadError ? MB_ICONSTOP : MB_ICONEXCLAMATION);
}

BOOL CMainDialog::PreTranslateMessage(MSG* msg) {
  // Ctrl+Break (VK_CANCEL) is the dialog manager's cancel as Escape is.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE || msg->wParam == VK_CANCEL) &&
      (msg->hwnd == m_hWnd || IsChild(m_hWnd, msg->hwnd)))
    return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

RECT CMainDialog::SafebootRevealRect() const {
  RECT caption{};
  HWND version = GetDlgItem(IDC_VERSION);
  GetWindowRect(version, &caption);
  MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&caption), 2);
  HDC dc = GetDC(m_hWnd);
  const int dpiX = GetDeviceCaps(dc, LOGPIXELSX), dpiY = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(m_hWnd, dc);
  const RECT& at96 = kSafebootRevealOffsets;
  return RECT{caption.left + MulDiv(at96.left, dpiX, 96), caption.top + MulDiv(at96.top, dpiY, 96),
              caption.left + MulDiv(at96.right, dpiX, 96), caption.top + MulDiv(at96.bottom, dpiY, 96)};
}

void CMainDialog::OnRightDoubleClick(int x, int y) {
  const RECT r = SafebootRevealRect();
  if (IsKeyPressed(VK_SHIFT) && IsKeyPressed(VK_CONTROL) && x > r.left && x < r.right &&
      y > r.top && y < r.bottom)
    ShowWindow(safeboot_.m_hWnd, SW_SHOWNORMAL);
}

INT_PTR CMainDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (message) {
    case WM_RBUTTONDBLCLK:
      OnRightDoubleClick(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      return FALSE;  // then the default handling
    case WM_PAINT: {
      if (!IsIconic(m_hWnd)) return FALSE;
      // Minimised: the application icon centred on its erased background.
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(m_hWnd, &paint);
      SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
      const int iconWidth = GetSystemMetrics(SM_CXICON), iconHeight = GetSystemMetrics(SM_CYICON);
      RECT client;
      GetClientRect(m_hWnd, &client);
      const int x = (client.right - client.left - iconWidth + 1) / 2;
      const int y = (client.bottom - client.top - iconHeight + 1) / 2;
      DrawIcon(dc, x, y, icon_);
      EndPaint(m_hWnd, &paint);
      handled = true;
      return TRUE;
    }
    case WM_QUERYDRAGICON:
      handled = true;
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_QUERYENDSESSION:
      // A log-off or shut-down mid-write would leave part of an image in the
      // device: refused while a run writes (the reason is set for the run).
      handled = true;
      SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, running_ ? FALSE : TRUE);
      return TRUE;
    case WM_ENDSESSION:
      // The session ends without destroying the window: keep the address as closing does.
      if (wParam != FALSE) SaveAddress();
      return FALSE;
    default:
      return FALSE;
  }
}

void CMainDialog::SetPathCaption(const char* text) { SetWindowTextUtf8(GetDlgItem(IDC_PATH), text); }
// The package's version bytes, shown in the ANSI code page as they are.
void CMainDialog::SetVersionCaption(const char* text) { SetWindowTextAnsiBytes(GetDlgItem(IDC_VERSION), text); }
void CMainDialog::SetDateCaption(const char* text) { SetWindowTextUtf8(GetDlgItem(IDC_DATE), text); }
void CMainDialog::SetThirdMarkCaption(const char* text) { SetWindowTextUtf8(GetDlgItem(IDC_THIRD_CAPTION), text); }
void CMainDialog::EnableUpdate(bool enabled) {
  packageReady_ = enabled;
  EnableWindow(GetDlgItem(IDC_UPDATE), enabled ? TRUE : FALSE);
}

void CMainDialog::SetMark(int slot, StatusMark mark) {
  marks_[slot].SetIcon(LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(MarkIcon(mark))));
}

void CMainDialog::GetAddress(std::uint8_t octets[4]) {
  DWORD address = 0;
  address_.GetAddress(address);
  octets[0] = static_cast<std::uint8_t>(FIRST_IPADDRESS(address));
  octets[1] = static_cast<std::uint8_t>(SECOND_IPADDRESS(address));
  octets[2] = static_cast<std::uint8_t>(THIRD_IPADDRESS(address));
  octets[3] = static_cast<std::uint8_t>(FOURTH_IPADDRESS(address));
}

void CMainDialog::GetRunAddress(std::uint8_t octets[4]) {
  DWORD address = 0;
  // A box left blank (cleared to be retyped) would read as 0 and name
  // another device: the address then names none, as a cleared field does.
  if (address_.GetAddress(address) < 4) {
    for (int i = 0; i < 4; ++i) octets[i] = 0;
    return;
  }
  GetAddress(octets);
}

bool CMainDialog::IsSafebootChecked() { return safeboot_.GetCheck() != 0; }

// The update command: UPDATE pressed.
void CMainDialog::OnUpdate() {
  // A posted UPDATE reaches here even while the button is disabled: after a
  // failed load, or before any, nothing may be sent.
  if (running_ || !packageReady_) return;
  // The policy in force now binds this run, whenever the package was loaded.
  const LoadResult trusted =
      CheckLoadedUnderPolicy(ReadTrustPolicy(), loadedPath_, digestKnown_ ? &loadedDigest_ : nullptr);
  if (!trusted.Ok()) {
    ResetToNoPackage(job_, *this);
    ShowMessage(trusted.Text(), MB_ICONEXCLAMATION);
    return;
  }
  if (job_.phase == UpdatePhase::Ready) {
    if (!job_.slots[kSoftwareSlot].IsEmpty()) SetMark(kSoftwareSlot, StatusMark::Pending);
    if (!job_.slots[kFpgaSlot].IsEmpty()) SetMark(kFpgaSlot, StatusMark::Pending);
    SetMark(kVersionStringSlot, StatusMark::Pending);
  }
  StatusLine::Write("Connecting ....");
  std::uint8_t address[4];
  GetRunAddress(address);
  const bool safeboot = IsSafebootChecked();
  std::shared_ptr<CompletionSignal> signal = OpenCompletionSignal();
  // No worker starts that no progress window could see end.
  if (!signal || !StartUpdateWorker(std::make_unique<WorkerHost>(*this, address, safeboot, liveWorkers_), signal)) {
    ShowMessage(MessageForOutcome(Outcome::kNothingSent).text, MB_ICONEXCLAMATION);
    return;
  }
  running_ = true;
  SetShutdownReason(true);
  RunProgressWindow(signal);
  SetShutdownReason(false);
  running_ = false;
}

std::shared_ptr<CompletionSignal> CMainDialog::OpenCompletionSignal() {
  auto signal = std::make_shared<CompletionSignal>(CompletionSignalNameForRun(GetCurrentProcessId(), ++runs_));
  return signal->Open() ? signal : nullptr;
}

bool CMainDialog::StartUpdateWorker(std::unique_ptr<WorkerHost> host, std::shared_ptr<CompletionSignal> signal) {
  return StartWorkerThread(job_, std::move(host), std::move(signal));
}

INT_PTR CMainDialog::ShowProgressWindow(CProgressDialog& progress) { return progress.DoModal(); }

void CMainDialog::RunProgressWindow(std::shared_ptr<CompletionSignal> signal) {
  CProgressDialog progress(signal);
  // Over the main window itself: an earlier run's outcome box may still be up.
  progress.SetOwner(m_hWnd);
  if (ShowProgressWindow(progress) >= 0) return;
  // No window to show it: the run still ends only with the worker's, the
  // main window disabled until then and the worker's requests answered.
  EnableWindow(m_hWnd, FALSE);
  RunMessagesUntil([&signal] { return signal->Poll(); }, CProgressDialog::kTickMilliseconds);
  EnableWindow(m_hWnd, TRUE);
}

void CMainDialog::ShowOutcome(const OutcomeMessage& message) {
  ShowMessage(message.text, message.icon == OutcomeIcon::Information ? MB_ICONINFORMATION : MB_ICONEXCLAMATION);
}
