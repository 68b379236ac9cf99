// The small window shown while an update runs: an animated clock and the
// current status line. The user cannot close it; it closes itself on the
// first tick after its own run's worker raised the completion signal.
#pragma once

#include <memory>

#include "device/completion_signal.h"
#include "platform/dialogs/dialog.h"
#include "resources/resource.h"

class CProgressDialog : public CDialog {
 public:
  enum { IDD = IDD_PROGRESS };
  static constexpr UINT_PTR kTimerId = 5;
  static constexpr UINT kTickMilliseconds = 200;

  // `signal`: the run's own, shared with its worker; by default the event of
  // the system's own name.
  explicit CProgressDialog(std::shared_ptr<CompletionSignal> signal = std::make_shared<CompletionSignal>())
      : CDialog(IDD), signal_(std::move(signal)) {}

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* pDX) override;
  void OnTimer(UINT_PTR id) override;
  // A WM_QUIT waits for the run: the worker may be writing.
  bool KeepsQuitUntilClosed() const override { return true; }
  // Return, Escape and the close command find nothing to do.
  void OnOK() override {}
  void OnCancel() override {}
  // Starts the 200 ms tick; 0 when no timer can be had (tests force that).
  virtual UINT_PTR StartTicks();

  CStatic animation_;
  int frame_ = 0;
  std::shared_ptr<CompletionSignal> signal_;
  UINT_PTR timer_ = 0;
};
