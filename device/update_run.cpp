#include "device/update_run.h"

#include "device/completion_signal.h"
#include "device/protocol.h"
#include "platform/system.h"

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

int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port) {
  // Held until the message is closed, so that a raise before the progress
  // window has opened the event still reaches it.
  CompletionSignal signal;
  signal.Open();
  const int outcome = RunComponents(job, host, port);
  signal.Raise();
  ReportOutcome(outcome, host);
  return 0;
}

int UpdateRun(UpdateJob& job, UpdateHost& host) {
  TransferPort port;
  return UpdateRun(job, host, port);
}
