// The main window: owns the UpdateJob for its whole life, loads packages
// into it, shows their captions and marks, keeps the device's address in the
// settings file, and starts updates.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "device/completion_signal.h"
#include "device/outcome.h"
#include "device/session.h"
#include "package/loader.h"
#include "platform/dialogs/dialog.h"
#include "platform/signature.h"
#include "platform/trust_policy.h"
#include "resources/resource.h"
#include "settings/settings.h"
#include "ui/progress_dialog.h"
#include "ui/update_worker.h"

class CMainDialog : public CDialog, public PackageView, public SessionQueries, public RunWindow {
 public:
  enum { IDD = IDD_LOADWRIGHT_DIALOG };
  CMainDialog();

  // The hidden Safeboot box's reveal rectangle, in client-area pixels (the
  // bounds themselves are outside): at the version caption's top left
  // corner wherever the layout put it, by these offsets from that corner in
  // pixels at 96 DPI, scaled to the display's DPI.
  static constexpr RECT kSafebootRevealOffsets = {-2, 3, 38, 9};
  RECT SafebootRevealRect() const;

  // The package view; UI thread.
  void SetPathCaption(const char* text) override;
  void SetVersionCaption(const char* text) override;
  void SetDateCaption(const char* text) override;
  void SetThirdMarkCaption(const char* text) override;
  void EnableUpdate(bool enabled) override;

  // The mark setter, called by the UI thread and by the worker (through its
  // host): a message sent to the mark's control, which from the worker waits
  // until the UI thread, running the progress window's loop, has answered.
  void SetMark(int slot, StatusMark mark) override;
  // The address field and the Safeboot box, read by the UI thread (the
  // worker gets what they held when UPDATE was pressed). A blank box reads as 0.
  void GetAddress(std::uint8_t octets[4]) override;
  bool IsSafebootChecked() override;
  // The address a run writes to: 0.0.0.0 (no device) when any box is blank.
  void GetRunAddress(std::uint8_t octets[4]);
  // The worker's outcome message, owned by this window, through ShowMessage.
  void ShowOutcome(const OutcomeMessage& message) override;

  // True from UPDATE until the run has ended (its worker raised the
  // signal): nothing that reaches the window then (a click, a posted
  // command, the system menu's About, a key) changes the run.
  bool running() const { return running_; }

  const UpdateJob& job() const { return job_; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnSysCommand(UINT id, LPARAM lParam) override;
  void OnDestroy() override;
  // Closed: kept, disabled, until every worker it started has ended, so
  // that no worker's call (its outcome message, owned by this window) comes
  // after it; the message shows over it meanwhile.
  void BeforeDestroy() override;
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

 public:
  // Return, Escape and Ctrl+Break meant for this window or its controls are swallowed.
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:  // seams the tests replace
  // Runs the open-file chooser; true with the chosen path when confirmed.
  virtual bool ChoosePackage(char (&path)[kPathSize]);
  // Every message box of the window, the worker's outcome included (called
  // from the worker thread then).
  virtual void ShowMessage(const char* text, UINT icon);
  virtual void MakeSettingsPath(char (&path)[kPathSize]);
  // The machine's trust policy, read at each File Select.
  virtual platform::TrustPolicy ReadTrustPolicy();
  // Held now or pressed since the last query, in the asynchronous key state.
  virtual bool IsKeyPressed(int key);
  // Starts the update worker thread on this window's job, answering its
  // queries through `host` and raising `signal` at its end; false when it
  // cannot (the host is gone then).
  virtual bool StartUpdateWorker(std::unique_ptr<WorkerHost> host, std::shared_ptr<CompletionSignal> signal);
  // The run's completion signal, opened; null when it cannot be had.
  virtual std::shared_ptr<CompletionSignal> OpenCompletionSignal();
  // Runs the progress window modally; -1 when it could not open.
  virtual INT_PTR ShowProgressWindow(CProgressDialog& progress);

  // Waits for the run's end behind the progress window, or without it when
  // it cannot open.
  void RunProgressWindow(std::shared_ptr<CompletionSignal> signal);
  void OnFileSelect();
  void OnUpdate();
  void SaveAddress();
  void SetShutdownReason(bool blocked);
  void OnRightDoubleClick(int x, int y);

  static constexpr UINT kWorkerPollMilliseconds = 50;

  UpdateJob job_;
  bool packageReady_ = false;  // the last load succeeded
  // The package loaded: its path, and its SHA-256 when it was loaded under
  // the machine's policy (UPDATE checks it against the policy then in force).
  std::string loadedPath_;
  platform::Digest loadedDigest_{};
  bool digestKnown_ = false;
  bool running_ = false;
  bool closing_ = false;  // the modal loop has ended: the window waits for its workers
  std::atomic<int> liveWorkers_{0};  // the workers that may still call this window
  unsigned runs_ = 0;
  HICON icon_;
  CIPAddressCtrl address_;
  CButton safeboot_;
  CStatic marks_[kSlotCount];
};

// The mark's icon resource.
UINT MarkIcon(StatusMark mark);
