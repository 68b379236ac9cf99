// The update command's worker: UPDATE pressed in the main window starts a worker
// thread that runs UpdateRun on the window's job, behind the progress window.
//
// The worker and the window talk in three ways, and only these:
// 1. Host calls (WorkerHost below). The worker thread sets the marks and
//    shows the outcome through the main window. The marks are messages sent
//    to the window's controls: the UI thread answers them while it runs the
//    progress window's loop, and the worker waits for each answer. The
//    address and the Safeboot box are read by the UI thread when UPDATE is
//    pressed and hold for the whole run: one package to one device with one
//    choice of commands, whatever reaches the controls meanwhile. The
//    outcome message box is the worker's own, owned by the main window,
//    which outlives every worker: each holds a count of the window's for as
//    long as it lives, and the window is destroyed only once the count is
//    back to 0 (a pop-up over it may close at any moment).
// 2. The status line. The UI thread writes "Connecting ...." before the
//    worker starts; the worker writes the session's progress; the progress
//    window (UI thread) reads it on every tick.
// 3. The completion signal, one of the run's own. The UI thread opens it
//    before the worker starts; the worker raises it once, after its last use
//    of the job and before it shows the outcome; the progress window (UI
//    thread) polls it on every tick and closes on it. Worker and window each
//    hold a share of it until they are done.
#pragma once

#include <atomic>
#include <memory>

#include "device/completion_signal.h"
#include "device/status_line.h"
#include "device/update_run.h"

// What the worker asks of the window that started it (the main window).
class RunWindow {
 public:
  virtual ~RunWindow() = default;
  // Both are called from the worker thread.
  virtual void SetMark(int slot, StatusMark mark) = 0;
  virtual void ShowOutcome(const OutcomeMessage& message) = 0;
};

// The worker's view of the main window. Every call comes from the worker
// thread. While it exists it is counted in `liveWorkers`, the window's count:
// its end is the worker's last touch of the window.
class WorkerHost final : public UpdateHost {
 public:
  WorkerHost(RunWindow& window, const std::uint8_t address[4], bool safeboot, std::atomic<int>& liveWorkers)
      : window_(window), address_{address[0], address[1], address[2], address[3]}, safeboot_(safeboot),
        liveWorkers_(liveWorkers) {
    ++liveWorkers_;
  }
  ~WorkerHost() override { --liveWorkers_; }
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  void GetAddress(std::uint8_t octets[4]) override;
  bool IsSafebootChecked() override;
  void Transferred(std::uint32_t sent, std::uint32_t length) override { status_.Transferred(sent, length); }
  void Programming() override { status_.Programming(); }
  void SetMark(int slot, StatusMark mark) override;
  void ShowOutcome(const OutcomeMessage& message) override;

 private:
  RunWindow& window_;
  const std::uint8_t address_[4];
  const bool safeboot_;
  std::atomic<int>& liveWorkers_;
  StatusLineProgress status_;
};

// Starts the worker thread, at normal priority with the default stack, on
// `job`; it owns `host` until it ends. Never waited for or joined. False
// when no thread can be had.
bool StartWorkerThread(UpdateJob& job, std::unique_ptr<WorkerHost> host, std::shared_ptr<CompletionSignal> signal);
