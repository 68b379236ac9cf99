// The one completion handshake of an update: the worker raises the named
// event once, just before its outcome message; the progress window polls it.
// Each side keeps its handle open for as long as the other may need the event.
#pragma once

#include "platform/named_event.h"

constexpr char kCompletionSignalName[] = "HsWaitTransFileData";

class CompletionSignal {
 public:
  CompletionSignal() = default;
  ~CompletionSignal() { Close(); }
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;

  // Opens the event, creating it non-signalled if it does not exist yet.
  bool Open() {
    if (event_ == nullptr) event_ = platform::OpenNamedEvent(kCompletionSignalName);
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

 private:
  platform::EventHandle event_ = nullptr;
};
