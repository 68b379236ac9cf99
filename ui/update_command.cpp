#include "ui/update_command.h"

#include "ui/main_dialog.h"
#include "ui/progress_dialog.h"

void WorkerHost::GetAddress(std::uint8_t octets[4]) { window_.GetAddress(octets); }
bool WorkerHost::IsSafebootChecked() { return window_.IsSafebootChecked(); }
void WorkerHost::SetMark(int slot, StatusMark mark) { window_.SetMark(slot, mark); }
void WorkerHost::ShowOutcome(const OutcomeMessage& message) { window_.ShowOutcome(message); }

namespace {

// What the new thread is given; the thread owns it from its first line on.
struct WorkerStart {
  UpdateJob& job;
  std::unique_ptr<WorkerHost> host;
};

DWORD WINAPI UpdateWorker(LPVOID parameter) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
  UpdateRun(start->job, *start->host);
  return 0;
}

}  // namespace

bool StartWorkerThread(UpdateJob& job, std::unique_ptr<WorkerHost> host) {
  auto start = std::make_unique<WorkerStart>(WorkerStart{job, std::move(host)});
  HANDLE thread = CreateThread(nullptr, 0, UpdateWorker, start.get(), 0, nullptr);
  if (thread == nullptr) return false;
  start.release();  // the thread's now
  CloseHandle(thread);
  return true;
}

void CMainDialog::OnUpdate() {
  if (job_.phase == UpdatePhase::Ready) {
    if (!job_.slots[kSoftwareSlot].IsEmpty()) SetMark(kSoftwareSlot, StatusMark::Pending);
    if (!job_.slots[kFpgaSlot].IsEmpty()) SetMark(kFpgaSlot, StatusMark::Pending);
    SetMark(kVersionStringSlot, StatusMark::Pending);
  }
  StatusLine::Write("Connecting ....");
  if (!StartUpdateWorker()) {
    // No worker would ever raise the signal that closes the progress window.
    ShowMessage(MessageForOutcome(Outcome::kNothingSent).text, MB_ICONEXCLAMATION);
    return;
  }
  CProgressDialog progress;
  progress.DoModal();
}

bool CMainDialog::StartUpdateWorker() { return StartWorkerThread(job_, std::make_unique<WorkerHost>(*this)); }

void CMainDialog::ShowOutcome(const OutcomeMessage& message) {
  ShowMessage(message.text, message.icon == OutcomeIcon::Information ? MB_ICONINFORMATION : MB_ICONEXCLAMATION);
}
