// The body of the update worker thread: every non-empty component written in
// slot order, one connection each, the marks set, the completion signal
// raised, and the outcome told in a message box.
#pragma once

#include "device/session.h"
#include "package/update_job.h"

namespace Outcome {
// No component was written at all; outside 0 to 8.
constexpr int kNothingSent = -1;
}  // namespace Outcome

constexpr unsigned kPauseAfterComponentMilliseconds = 500;

enum class OutcomeIcon { Information, Exclamation };

struct OutcomeMessage {
  const char* text;
  OutcomeIcon icon;
};

// What the run asks of the main window; called from the worker thread.
class UpdateHost : public SessionQueries {
 public:
  virtual void SetMark(int slot, StatusMark mark) = 0;
  // Shows the message box and returns when the user has closed it.
  virtual void ShowOutcome(const OutcomeMessage& message) = 0;
};

// The sessions and the pause; the real ones unless a test supplies others.
class TransferPort {
 public:
  virtual ~TransferPort() = default;
  virtual int Open(UpdateJob& job, SessionQueries& queries) { return OpenConnection(job, queries); }
  virtual int Run(UpdateJob& job, SessionQueries& queries) { return RunSession(job, queries); }
  virtual void Pause(unsigned milliseconds);
};

OutcomeMessage MessageForOutcome(int outcome);

int RunComponents(UpdateJob& job, UpdateHost& host, TransferPort& port);
void ReportOutcome(int outcome, UpdateHost& host);
// Returns 0 when the user has closed the outcome message.
int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port);
int UpdateRun(UpdateJob& job, UpdateHost& host);
