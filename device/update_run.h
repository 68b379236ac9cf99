// The body of the update worker thread: every non-empty component written in
// slot order, one connection each, the marks set, the completion signal
// raised, and the outcome told in a message box.
#pragma once

#include "device/outcome.h"
#include "device/session.h"
#include "package/update_job.h"

constexpr unsigned kPauseAfterComponentMilliseconds = 500;

// What the run asks of its front end (the main window, or a tool's view of one
// device); called from the thread that runs it.
class UpdateHost : public SessionQueries, public ProgressSink {
 public:
  virtual void SetMark(int slot, StatusMark mark) = 0;
  // Shows the message box and returns when the user has closed it.
  virtual void ShowOutcome(const OutcomeMessage& message) = 0;
};

// The sessions and the pause; the real ones unless a test supplies others.
class TransferPort {
 public:
  explicit TransferPort(SessionOptions options = {}) : options_(options) {}
  virtual ~TransferPort() = default;
  virtual int Open(UpdateJob& job, SessionQueries& queries) { return OpenConnection(job, queries, options_); }
  virtual int Run(UpdateJob& job, UpdateHost& host) { return RunSession(job, host, host, options_); }
  virtual void Pause(unsigned milliseconds);

 protected:
  SessionOptions options_;
};

// RunComponents' rules, driven without blocking: each non-empty slot in
// order, its connection and its session, its mark, the pause after it, and
// the run's outcome. The blocking RunComponents and the fleet's event loop
// both follow it.
class UpdateSequence {
 public:
  struct Next {
    enum class Kind {
      Open,   // open the connection for job.phase's component (job.payload views it)
      Run,    // run its session on the connection opened
      Pause,  // wait `milliseconds`
      Done,   // the run is over: `outcome`
    };
    Kind kind = Kind::Done;
    unsigned milliseconds = 0;
    int outcome = Outcome::kNothingSent;
  };

  UpdateSequence(UpdateJob& job, UpdateHost& host) : job_(job), host_(host) {}
  Next Begin();
  Next Opened(int outcome);  // OpenConnection's result
  Next Ran(int outcome);     // RunSession's result
  Next Paused();
  // The slot of the component in hand (-1 before the first).
  int slot() const { return slot_; }

 private:
  // The next non-empty slot after the present one, or the run's end.
  Next NextComponent();

  UpdateJob& job_;
  UpdateHost& host_;
  int slot_ = -1;
  int result_ = Outcome::kNothingSent;
};

int RunComponents(UpdateJob& job, UpdateHost& host, TransferPort& port);
void ReportOutcome(int outcome, UpdateHost& host);
class CompletionSignal;

// Returns 0 when the user has closed the outcome message. Raises `signal`
// (opened here unless already open) once, after the last use of the job.
int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port, CompletionSignal& signal);
// The same with the signal of the system's own name.
int UpdateRun(UpdateJob& job, UpdateHost& host, TransferPort& port);
