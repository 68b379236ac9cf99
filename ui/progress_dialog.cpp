#include "ui/progress_dialog.h"

#include "device/status_line.h"
#include "platform/dialogs/app.h"

namespace {
const UINT kFrames[4] = {IDI_CLOCK_12, IDI_CLOCK_3, IDI_CLOCK_6, IDI_CLOCK_9};
}

void CProgressDialog::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_ANIMATION, animation_);
}

BOOL CProgressDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Raised once and never lowered: the rest of the program keeps it.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  frame_ = 0;
  const bool opened = signal_.Open();
  timer_ = SetTimer(kTimerId, kTickMilliseconds);
  UpdateData(FALSE);
  // Without its tick or its signal the window could never close: close it
  // at once and leave the report to the worker's message.
  if (!opened || timer_ == 0) CDialog::OnOK();
  return TRUE;
}

void CProgressDialog::OnTimer(UINT_PTR id) {
  if (id != kTimerId) return CDialog::OnTimer(id);
  animation_.SetIcon(LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(kFrames[frame_])));
  frame_ = (frame_ + 1) % 4;
  char status[kStatusLineSize];
  StatusLine::Read(status);
  SetDlgItemTextA(m_hWnd, IDC_STATUS, status);
  if (signal_.Poll()) CDialog::OnOK();
  CDialog::OnTimer(id);
}
