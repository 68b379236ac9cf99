// The small window shown while an update runs: an animated clock and the
// current status line. The user cannot close it; it closes itself on the
// first tick after the worker raised the completion signal.
#pragma once

#include "device/completion_signal.h"
#include "platform/dialogs/dialog.h"
#include "resources/resource.h"

class CProgressDialog : public CDialog {
 public:
  enum { IDD = IDD_PROGRESS };
  static constexpr UINT_PTR kTimerId = 5;
  static constexpr UINT kTickMilliseconds = 200;

  CProgressDialog() : CDialog(IDD) {}

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* pDX) override;
  void OnTimer(UINT_PTR id) override;
  // Return, Escape and the close command find nothing to do.
  void OnOK() override {}
  void OnCancel() override {}

  CStatic animation_;
  int frame_ = 0;
  CompletionSignal signal_;
  UINT_PTR timer_ = 0;
};
