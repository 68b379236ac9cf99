#include "ui/progress_dialog.h"

#include "device/status_line.h"
#include "platform/dialogs/app.h"
#include "platform/dialogs/message_box.h"

namespace {
const UINT kFrames[4] = {IDI_CLOCK_12, IDI_CLOCK_3, IDI_CLOCK_6, IDI_CLOCK_9};
}

void CProgressDialog::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_ANIMATION, animation_);
}

UINT_PTR CProgressDialog::StartTicks() { return SetTimer(kTimerId, kTickMilliseconds); }

BOOL CProgressDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Raised once and never lowered: the rest of the program keeps it.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  frame_ = 0;
  // The update command opened the run's signal before its worker started.
  const bool opened = signal_->Open();
  timer_ = StartTicks();
  UpdateData(FALSE);
  if (!opened) {
    // No worker can raise an event that cannot be had: nothing to wait for.
    CDialog::OnOK();
  } else if (timer_ == 0) {
    // Without a timer the window still must not close before its run ends.
    StartLoopTicks(kTimerId, kTickMilliseconds);
  }
  return TRUE;
}

void CProgressDialog::OnTimer(UINT_PTR id) {
  if (id != kTimerId) return CDialog::OnTimer(id);
  animation_.SetIcon(LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(kFrames[frame_])));
  frame_ = (frame_ + 1) % 4;
  char status[kStatusLineSize];
  StatusLine::Read(status);
  SetWindowTextUtf8(GetDlgItem(IDC_STATUS), status);
  if (signal_->Poll()) CDialog::OnOK();
  CDialog::OnTimer(id);
}
