// The update command: UPDATE pressed in the main window starts a worker
// thread that runs UpdateRun on the window's job, behind the progress window.
//
// The worker and the window talk in three ways, and only these:
// 1. Host calls (WorkerHost below). The worker thread reads the address and
//    the Safeboot box, sets the marks and shows the outcome through the main
//    window. The reads and the marks are messages sent to the window's
//    controls: the UI thread answers them while it runs the progress
//    window's loop, and the worker waits for each answer. The outcome
//    message box is the worker's own, owned by the main window.
// 2. The status line. The UI thread writes "Connecting ...." before the
//    worker starts; the worker writes the session's progress; the progress
//    window (UI thread) reads it on every tick.
// 3. The completion signal. The worker raises it once, after its last use of
//    the job and before it shows the outcome; the progress window (UI thread)
//    polls it on every tick and closes on it.
#pragma once

#include <memory>

#include "device/status_line.h"
#include "device/update_run.h"

class CMainDialog;

// The worker's view of the main window. Every call comes from the worker thread.
class WorkerHost final : public UpdateHost {
 public:
  explicit WorkerHost(CMainDialog& window) : window_(window) {}

  void GetAddress(std::uint8_t octets[4]) override;
  bool IsSafebootChecked() override;
  void Transferred(std::uint32_t sent, std::uint32_t length) override { status_.Transferred(sent, length); }
  void Programming() override { status_.Programming(); }
  void SetMark(int slot, StatusMark mark) override;
  void ShowOutcome(const OutcomeMessage& message) override;

 private:
  CMainDialog& window_;
  StatusLineProgress status_;
};

// Starts the worker thread, at normal priority with the default stack, on
// `job`; it owns `host` until it ends. Never waited for or joined. False
// when no thread can be had.
bool StartWorkerThread(UpdateJob& job, std::unique_ptr<WorkerHost> host);
