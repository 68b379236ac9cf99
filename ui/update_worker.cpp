/*
 * Moves the job reference, host and signal to a new thread in one heap block, which UpdateWorker
 * frees after UpdateRun returns.
 */
#include "ui/update_worker.h"

#include <windows.h>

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
  // On failure start still owns the block, so returning frees the host and this share of the
  // signal.
  HANDLE thread = CreateThread(nullptr, 0, UpdateWorker, start.get(), 0, nullptr);
  if (thread == nullptr) return false;
  // The thread may already have freed the block: release() only forgets the pointer, and nothing
  // may read through start from here.
  start.release();  // the thread's now
  CloseHandle(thread);
  return true;
}
