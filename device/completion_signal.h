// The one completion handshake of an update: the worker raises the named
// event once, just before its outcome message; the progress window polls it.
// Each side keeps its handle open for as long as the other may need the event.
#pragma once

#include <string>

#include "platform/named_event.h"

constexpr char kCompletionSignalName[] = "HsWaitTransFileData";

// The event of one run: the system's name made this process's and this run's
// own. Windows names events for the whole session, so under the bare name a
// second copy of the program (or any program raising that name) would close
// this run's progress window, and a raise nobody consumed would close the next.
std::string CompletionSignalNameForRun(unsigned long process, unsigned run);

class CompletionSignal {
 public:
  explicit CompletionSignal(std::string name = kCompletionSignalName) : name_(std::move(name)) {}
  ~CompletionSignal() { Close(); }
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;

  // Opens the event, creating it non-signalled if it does not exist yet.
  bool Open() {
    if (event_ == nullptr) event_ = platform::OpenNamedEvent(name_.c_str());
    return event_ != nullptr;
  }
  void Raise() {
    if (event_ != nullptr) platform::SignalNamedEvent(event_);
  }
  // Never blocks. True only when a raise was waiting, which this consumes.
  bool Poll() {
    return event_ != nullptr && platform::WaitNamedEvent(event_, 0) == platform::WaitResult::Signalled;
  }
  void Close() {
    if (event_ != nullptr) platform::CloseNamedEvent(event_);
    event_ = nullptr;
  }
  platform::EventHandle handle() const { return event_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  platform::EventHandle event_ = nullptr;
};
