#include "device/update_run.h"

#include "device/completion_signal.h"
#include "device/protocol.h"
#include "platform/system.h"

#include <string>

void TransferPort::Pause(unsigned milliseconds) { platform::SleepMilliseconds(milliseconds); }

UpdateSequence::Next UpdateSequence::Begin() {
  if (job_.phase != UpdatePhase::Ready) return Next{};  // nothing sent
  return NextComponent();
}

UpdateSequence::Next UpdateSequence::NextComponent() {
  for (++slot_; slot_ < kSlotCount; ++slot_) {
    const ComponentSlot& component = job_.slots[slot_];
    if (component.IsEmpty()) continue;
    job_.phase = PhaseOfSlot(slot_);
    job_.payload = PayloadView{component.data.get(), component.length};
    Next next;
    next.kind = Next::Kind::Open;
    return next;
  }
  Next done;
  done.outcome = result_;  // the last session's (0); nothing sent when every slot was empty
  return done;
}

UpdateSequence::Next UpdateSequence::Opened(int outcome) {
  Next next;
  if (outcome != Outcome::kWritten) {
    job_.phase = UpdatePhase::Ready;
    next.outcome = outcome;  // the mark stays Pending, later slots are not tried
    return next;
  }
  next.kind = Next::Kind::Run;
  return next;
}

UpdateSequence::Next UpdateSequence::Ran(int outcome) {
  job_.phase = UpdatePhase::Ready;
  Next next;
  if (outcome > 0) {
    host_.SetMark(slot_, StatusMark::Failed);
    next.outcome = outcome;
    return next;
  }
  host_.SetMark(slot_, StatusMark::Ok);
  result_ = outcome;
  next.kind = Next::Kind::Pause;
  next.milliseconds = kPauseAfterComponentMilliseconds;  // also after the last slot
  return next;
}

UpdateSequence::Next UpdateSequence::Paused() { return NextComponent(); }

int RunComponents(UpdateJob& job, UpdateHost& host, TransferPort& port) {
  UpdateSequence sequence(job, host);
  for (UpdateSequence::Next next = sequence.Begin();;) {
    switch (next.kind) {
      case UpdateSequence::Next::Kind::Open: next = sequence.Opened(port.Open(job, host)); break;
      case UpdateSequence::Next::Kind::Run: next = sequence.Ran(port.Run(job, host)); break;
      case UpdateSequence::Next::Kind::Pause:
        port.Pause(next.milliseconds);
        next = sequence.Paused();
        break;
      case UpdateSequence::Next::Kind::Done: return next.outcome;
    }
  }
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
