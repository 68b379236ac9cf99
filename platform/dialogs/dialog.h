// Dialogs built from resource templates, each run modally with a message
// loop of its own. A dialog class is tied to its template by its ID and
// lists its handlers in its own OnCommand and OnMessage.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>

// A control of a dialog, bound by DDX_Control.
class CWnd {
 public:
  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }
  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return SendMessageW(m_hWnd, message, wParam, lParam);
  }
};

class CStatic : public CWnd {
 public:
  void SetIcon(HICON icon) const { Send(STM_SETICON, reinterpret_cast<WPARAM>(icon)); }
  HICON GetIcon() const { return reinterpret_cast<HICON>(Send(STM_GETICON)); }
};

class CButton : public CWnd {
 public:
  int GetCheck() const { return static_cast<int>(Send(BM_GETCHECK)); }
};

// The address as one value, first octet in the most significant byte.
class CIPAddressCtrl : public CWnd {
 public:
  void SetAddress(DWORD address) const { Send(IPM_SETADDRESS, 0, static_cast<LPARAM>(address)); }
  // Blank boxes read as 0. Returns the count of filled boxes.
  int GetAddress(DWORD& address) const {
    address = 0;
    return static_cast<int>(Send(IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address)));
  }
};

// The wait cursor for as long as the object lives, as during a synchronous load.
class CWaitCursor {
 public:
  CWaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)))) {}
  ~CWaitCursor() { SetCursor(previous_); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;

 private:
  HCURSOR previous_;
};

class CDialog;

struct CDataExchange {
  CDialog* m_pDlgWnd;
  BOOL m_bSaveAndValidate;  // TRUE: from the controls; FALSE: to them
};

void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog {
 public:
  explicit CDialog(UINT templateId);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Creates the window, disables its owner, runs the dialog's own message
  // loop until EndDialog, then destroys it. Returns EndDialog's result, or
  // -1 when the window could not be made.
  INT_PTR DoModal();
  // The window DoModal makes the owner, in place of the main window's last
  // active pop-up (which may be a window of another thread, closing any moment).
  void SetOwner(HWND owner) { m_owner = owner; }

  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  BOOL UpdateData(BOOL saveAndValidate = TRUE);
  UINT_PTR SetTimer(UINT_PTR id, UINT milliseconds);
  // Ends the modal loop with `result` once the current message is handled.
  void EndDialog(INT_PTR result);
  // OnTimer(id) every `milliseconds` from the modal loop itself, between
  // messages, for a window that can have no timer: input and painting are
  // served as they come, as with a window timer.
  void StartLoopTicks(UINT_PTR id, UINT milliseconds);
  // Centres the window over `over`, or on the screen when it is null.
  void CenterWindow(HWND over);

  static CDialog* FromHandle(HWND window);

  // Serves this thread's messages as a modal loop does (keys through the
  // dialogs' filters) until `done` is true, asked after each message and at
  // least every `pollMilliseconds`. A WM_QUIT meanwhile is kept and posted
  // again once done.
  static void RunMessagesUntil(const std::function<bool()>& done, UINT pollMilliseconds);

 protected:  // what a dialog overrides
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange* pDX);
  // The OK action: data from the controls, then the end of the modal loop.
  virtual void OnOK();
  // The cancel action: the end of the modal loop.
  virtual void OnCancel();
  // WM_COMMAND. The default runs OnOK and OnCancel and hands every other
  // command to the application.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual void OnTimer(UINT_PTR id);
  // TRUE when handled; FALSE leaves the command to the platform.
  virtual BOOL OnSysCommand(UINT id, LPARAM lParam);
  virtual void OnDestroy();
  // The modal loop has ended, the window still as it was: called just
  // before it is hidden and destroyed.
  virtual void BeforeDestroy();
  // True: a WM_QUIT that reaches this window's loop waits until the window
  // has closed by itself (what it shows is still going on); false: it ends
  // the loop at once. Either way it is posted again once the window is gone.
  virtual bool KeepsQuitUntilClosed() const;
  // Messages no handler above takes: set `handled` to answer them.
  virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);

 public:
  // TRUE when the message was used up. The default does the dialog
  // keyboard handling for messages meant for this dialog or its controls.
  virtual BOOL PreTranslateMessage(MSG* msg);

 protected:  // not for overriding
  HWND m_hWnd = nullptr;
  const UINT m_templateId;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
  // Runs the loop's tick when it is due, else waits for a message or the
  // tick; true when a message is waiting.
  bool TickOrWaitForMessage();
  // Offers the message to each dialog from its target up, then to the main window.
  static BOOL PreTranslateThroughOwners(MSG* msg);

  HWND m_owner = nullptr;
  bool m_inModalLoop = false;
  INT_PTR m_modalResult = -1;
  UINT_PTR m_loopTickId = 0;
  UINT m_loopTickPeriod = 0;  // 0: no loop ticks
  DWORD m_lastLoopTick = 0;
};
