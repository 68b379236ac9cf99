#include "device/update_run.h"

#include "device/completion_signal.h"
#include "platform/system.h"

void TransferPort::Pause(unsigned milliseconds) { platform::SleepMilliseconds(milliseconds); }

OutcomeMessage MessageForOutcome(int outcome) {
  switch (outcome) {
    case 0: return {"The update was completed.", OutcomeIcon::Information};
    case 2: return {"socket init error", OutcomeIcon::Exclamation};
    case 3: return {"server connect error", OutcomeIcon::Exclamation};
    case 4: return {"command send error", OutcomeIcon::Exclamation};
    case 5: return {"data send error", OutcomeIcon::Exclamation};
    case 6: return {"TAVO update error", OutcomeIcon::Exclamation};
    case 7: return {"data recive error", OutcomeIcon::Exclamation};
    case 8: return {"file format error", OutcomeIcon::Exclamation};
    default: return {"unknown error", OutcomeIcon::Exclamation};
  }
}

int RunComponents(UpdateJob& job, UpdateHost& host, TransferPort& port) {
  if (job.phase != UpdatePhase::Ready) return Outcome::kNothingSent;
  int result = Outcome::kNothingSent;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const ComponentSlot& component = job.slots[slot];
    if (component.IsEmpty()) continue;
    job.phase = slot + 1;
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
