#include "platform/dialogs/dialog.h"

#include "platform/dialogs/app.h"

namespace {
// Marks the windows that carry their CDialog in DWLP_USER.
const wchar_t kDialogProperty[] = L"CDialog.this";
}  // namespace

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
  // UpdateData runs the exchange in both directions and many times over, so a control that already
  // has its handle is left alone.
  if (control.m_hWnd == nullptr) control.m_hWnd = pDX->m_pDlgWnd->GetDlgItem(id);
}

CDialog::CDialog(UINT templateId) : m_templateId(templateId) {}

CDialog::~CDialog() {
  // Covers an object destroyed while its window is open. The derived part is already gone by now,
  // so the handlers reached from here are CDialog's own.
  if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

CDialog* CDialog::FromHandle(HWND window) {
  if (window == nullptr) return nullptr;
  // Only our dialogs carry their object in DWLP_USER, and only with this property set.
  if (GetPropW(window, kDialogProperty) == nullptr) return nullptr;
  return reinterpret_cast<CDialog*>(GetWindowLongPtrW(window, DWLP_USER));
}

INT_PTR CDialog::DoModal() {
  // Owned by the main window's last active pop-up, unless this is the main window.
  CWinApp* app = AfxGetApp();
  HWND owner = m_owner;
  if (owner == nullptr && app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != this &&
      app->m_pMainWnd->GetSafeHwnd() != nullptr)
    owner = GetLastActivePopup(app->m_pMainWnd->GetSafeHwnd());
  const bool disableOwner = owner != nullptr && IsWindowEnabled(owner);
  if (disableOwner) EnableWindow(owner, FALSE);

  m_modalResult = -1;
  m_inModalLoop = true;
  m_loopTickPeriod = 0;
  HWND window = CreateDialogParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_templateId), owner, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
  if (window == nullptr) {
    m_inModalLoop = false;
    if (disableOwner) EnableWindow(owner, TRUE);
    return -1;
  }
  if (m_inModalLoop) ShowWindow(window, SW_SHOWNORMAL);

  bool quit = false;
  WPARAM quitCode = 0;
  MSG msg;
  while (m_inModalLoop) {
    if (m_loopTickPeriod != 0 && !TickOrWaitForMessage()) continue;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got < 0) break;
    if (got == 0) {  // WM_QUIT: for the loop below this one, once this window is gone
      quit = true;
      quitCode = msg.wParam;
      if (KeepsQuitUntilClosed()) continue;
      break;
    }
    if (!PreTranslateThroughOwners(&msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  if (m_hWnd != nullptr) BeforeDestroy();
  // The owner takes input again before this window goes, so that it keeps the activation.
  if (m_hWnd != nullptr) SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                                      SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
  if (disableOwner) EnableWindow(owner, TRUE);
  if (owner != nullptr && GetActiveWindow() == m_hWnd) SetActiveWindow(owner);
  if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return m_modalResult;
}

bool CDialog::TickOrWaitForMessage() {
  const DWORD now = GetTickCount();
  const DWORD elapsed = now - m_lastLoopTick;
  if (elapsed >= m_loopTickPeriod) {
    m_lastLoopTick = now;
    OnTimer(m_loopTickId);
    return false;
  }
  MSG waiting;
  if (PeekMessageW(&waiting, nullptr, 0, 0, PM_NOREMOVE)) return true;
  MsgWaitForMultipleObjectsEx(0, nullptr, m_loopTickPeriod - elapsed, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return false;
}

void CDialog::StartLoopTicks(UINT_PTR id, UINT milliseconds) {
  m_loopTickId = id;
  m_loopTickPeriod = milliseconds;
  m_lastLoopTick = GetTickCount();
}

void CDialog::RunMessagesUntil(const std::function<bool()>& done, UINT pollMilliseconds) {
  bool quit = false;
  WPARAM quitCode = 0;
  MSG msg;
  while (!done()) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjectsEx(0, nullptr, pollMilliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      continue;
    }
    if (msg.message == WM_QUIT) {
      quit = true;
      quitCode = msg.wParam;
      continue;
    }
    if (!PreTranslateThroughOwners(&msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
}

BOOL CDialog::PreTranslateThroughOwners(MSG* msg) {
  HWND top = nullptr;
  for (HWND w = msg->hwnd; w != nullptr; w = GetParent(w)) {
    if (CDialog* dialog = FromHandle(w)) {
      if (dialog->PreTranslateMessage(msg)) return TRUE;
    }
    top = w;
    // Stops at the first window that is not a child, since GetParent of a pop-up returns its owner
    // and the walk would go on into another dialog.
    if ((GetWindowLongW(w, GWL_STYLE) & WS_CHILD) == 0) break;
  }
  // Messages for other top-level windows still pass the main window's filter.
  CWinApp* app = AfxGetApp();
  if (app != nullptr && app->m_pMainWnd != nullptr) {
    HWND main = app->m_pMainWnd->GetSafeHwnd();
    // When `top` is the main window, the walk above has already offered it the message.
    if (main != nullptr && top != main) return app->m_pMainWnd->PreTranslateMessage(msg);
  }
  return FALSE;
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  if (m_hWnd == nullptr || msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return FALSE;
  // IsDialogMessageW would also act on keys meant for other windows, so the target must be this
  // dialog or something inside it.
  if (msg->hwnd != m_hWnd && !IsChild(m_hWnd, msg->hwnd)) return FALSE;
  return IsDialogMessageW(m_hWnd, msg);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange exchange{this, saveAndValidate};
  DoDataExchange(&exchange);
  return TRUE;
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, UINT milliseconds) { return ::SetTimer(m_hWnd, id, milliseconds, nullptr); }

void CDialog::EndDialog(INT_PTR result) {
  // The window is not destroyed here, so the handler that called this can go on using it until it
  // returns.
  m_modalResult = result;
  m_inModalLoop = false;
  if (m_hWnd != nullptr) PostMessageW(m_hWnd, WM_NULL, 0, 0);  // wakes the loop
}

void CDialog::CenterWindow(HWND over) {
  RECT window, area;
  GetWindowRect(m_hWnd, &window);
  // A hidden or minimized window gives no useful place to centre over, so the work area is used
  // instead.
  if (over != nullptr && IsWindowVisible(over) && !IsIconic(over)) {
    GetWindowRect(over, &area);
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  const int width = window.right - window.left, height = window.bottom - window.top;
  int x = area.left + ((area.right - area.left) - width) / 2;
  int y = area.top + ((area.bottom - area.top) - height) / 2;
  RECT screen;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
  // Right and bottom are corrected before left and top, so a window too large for the area keeps
  // its top left corner in view. With an area from 0 to 800 and a width of 1000, x goes from -100
  // to -200 and then to 0.
  if (x + width > screen.right) x = screen.right - width;
  if (y + height > screen.bottom) y = screen.bottom - height;
  if (x < screen.left) x = screen.left;
  if (y < screen.top) y = screen.top;
  SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;  // the platform puts the focus on the first tab stop
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
  switch (LOWORD(wParam)) {
    case IDOK: OnOK(); return TRUE;
    case IDCANCEL: OnCancel(); return TRUE;
    default: {
      CWinApp* app = AfxGetApp();
      // Only the ID is passed on; the notification code in the high word stays behind.
      return app != nullptr && app->OnCommand(LOWORD(wParam));
    }
  }
}

void CDialog::OnTimer(UINT_PTR) {}

BOOL CDialog::OnSysCommand(UINT, LPARAM) { return FALSE; }

void CDialog::OnDestroy() {}

void CDialog::BeforeDestroy() {}

bool CDialog::KeepsQuitUntilClosed() const { return false; }

INT_PTR CDialog::OnMessage(UINT, WPARAM, LPARAM, bool&) { return FALSE; }

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // `this` is stored once, here; every later message finds it again.
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    dialog->m_hWnd = window;
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    // The value only has to be non-null for FromHandle. It is set after the pointer, so the
    // property is never there without it.
    SetPropW(window, kDialogProperty, reinterpret_cast<HANDLE>(1));
    HWND owner = GetWindow(window, GW_OWNER);
    dialog->CenterWindow(owner);
    return dialog->OnInitDialog();
  }
  CDialog* dialog = FromHandle(window);
  // Messages sent before WM_INITDIALOG find no object yet and get the platform's default handling.
  if (dialog == nullptr) return FALSE;
  INT_PTR result = dialog->Dispatch(message, wParam, lParam);
  // The last message of the window: the object lets go only after its handlers have seen it.
  if (message == WM_NCDESTROY) {
    RemovePropW(window, kDialogProperty);
    dialog->m_hWnd = nullptr;
  }
  return result;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: return OnCommand(wParam, lParam);
    case WM_TIMER: OnTimer(wParam); return TRUE;
    case WM_SYSCOMMAND: return OnSysCommand(static_cast<UINT>(wParam), lParam);
    case WM_DESTROY: OnDestroy(); return FALSE;
    default: {
      bool handled = false;
      INT_PTR result = OnMessage(message, wParam, lParam, handled);
      // FALSE asks the platform for its default handling, so a result returned without `handled`
      // is dropped.
      return handled ? result : FALSE;
    }
  }
}
