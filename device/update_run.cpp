#include "device/update_run.h"

#include "device/completion_signal.h"
#include "device/protocol.h"
#include "platform/system.h"

#include <string>

void TransferPort::Pause(unsigned milliseconds) { platform::SleepMilliseconds(milliseconds); }

int RunComponents(UpdateJob& job, UpdateHost& host, TransferPort& port) {
  if (job.phase != UpdatePhase::Ready) return Outcome::kNothingSent;
  int result = Outcome::kNothingSent;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const ComponentSlot& component = job.slots[slot];
    if (component.IsEmpty()) continue;
    job.phase = PhaseOfSlot(slot);
    job.payload = PayloadView{component.data.get(), component.length};
    int r = port.Open(job, host);
    if (r != Outcome::kWritten) {
      job.phase = UpdatePhase::Ready;
      return r;  // the mark stays Pending
    }
    r = port.Run(job, host);
    job.phase = UpdatePhase::Ready;
    if (r > 0) {
      host.SetMark(slot, StatusMark::Failed);
      return r;
    }
    host.SetMark(slot, StatusMark::Ok);
    port.Pause(kPauseAfterComponentMilliseconds);
    result = r;
  }
  return result;
}

void ReportOutcome(int outcome, UpdateHost& host) { host.ShowOutcome(MessageForOutcome(outcome)); }

std::string CompletionSignalNameForRun(unsigned long process, unsigned run) {
  return std::string(kCompletionSignalName) + "." + std::to_string(process) + "." + std::to_string(run);
}

int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port, CompletionSignal& signal) {
  // Without the signal no progress window would ever learn that the run
  // ended: then nothing is written at all.
  if (!signal.Open()) {
    ReportOutcome(Outcome::kNothingSent, host);
    return 0;
  }
  const int outcome = RunComponents(job, host, port);
  signal.Raise();
  ReportOutcome(outcome, host);
  return 0;
}

int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port) {
  // Held until the message is closed, so that a raise before the progress
  // window has opened the event still reaches it.
  CompletionSignal signal;
  return UpdateRun(job, host, port, signal);
}
