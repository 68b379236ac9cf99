#include "ui/update_command.h"

#include "ui/main_dialog.h"
#include "ui/progress_dialog.h"

void WorkerHost::GetAddress(std::uint8_t octets[4]) {
  for (int i = 0; i < 4; ++i) octets[i] = address_[i];
}
bool WorkerHost::IsSafebootChecked() { return safeboot_; }
void WorkerHost::SetMark(int slot, StatusMark mark) { window_.SetMark(slot, mark); }
void WorkerHost::ShowOutcome(const OutcomeMessage& message) { window_.ShowOutcome(message); }

namespace {

// What the new thread is given; the thread owns it from its first line on.
struct WorkerStart {
  UpdateJob& job;
  std::unique_ptr<WorkerHost> host;
  std::shared_ptr<CompletionSignal> signal;
};

DWORD WINAPI UpdateWorker(LPVOID parameter) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
  TransferPort port;
  UpdateRun(start->job, *start->host, port, *start->signal);
  return 0;
}

}  // namespace

bool StartWorkerThread(UpdateJob& job, std::unique_ptr<WorkerHost> host, std::shared_ptr<CompletionSignal> signal) {
  auto start = std::make_unique<WorkerStart>(WorkerStart{job, std::move(host), std::move(signal)});
  HANDLE thread = CreateThread(nullptr, 0, UpdateWorker, start.get(), 0, nullptr);
  if (thread == nullptr) return false;
  start.release();  // the thread's now
  CloseHandle(thread);
  return true;
}

void CMainDialog::OnUpdate() {
  // A posted UPDATE reaches here even while the button is disabled: after a
  // failed load, or before any, nothing may be sent.
  if (running_ || !packageReady_) return;
  if (job_.phase == UpdatePhase::Ready) {
    if (!job_.slots[kSoftwareSlot].IsEmpty()) SetMark(kSoftwareSlot, StatusMark::Pending);
    if (!job_.slots[kFpgaSlot].IsEmpty()) SetMark(kFpgaSlot, StatusMark::Pending);
    SetMark(kVersionStringSlot, StatusMark::Pending);
  }
  StatusLine::Write("Connecting ....");
  std::uint8_t address[4];
  GetAddress(address);
  const bool safeboot = IsSafebootChecked();
  std::shared_ptr<CompletionSignal> signal = OpenCompletionSignal();
  // No worker starts that no progress window could see end.
  if (!signal || !StartUpdateWorker(address, safeboot, signal)) {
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

bool CMainDialog::StartUpdateWorker(const std::uint8_t address[4], bool safeboot,
                                    std::shared_ptr<CompletionSignal> signal) {
  return StartWorkerThread(job_, std::make_unique<WorkerHost>(*this, address, safeboot), std::move(signal));
}

void CMainDialog::RunProgressWindow(std::shared_ptr<CompletionSignal> signal) {
  CProgressDialog progress(std::move(signal));
  // Over the main window itself: an earlier run's outcome box may still be up.
  progress.SetOwner(m_hWnd);
  progress.DoModal();
}

void CMainDialog::ShowOutcome(const OutcomeMessage& message) {
  ShowMessage(message.text, message.icon == OutcomeIcon::Information ? MB_ICONINFORMATION : MB_ICONEXCLAMATION);
}
