/*
 * Wraps a named auto-reset Win32 event, shared by whoever opens the same name: a signal releases
 * one wait and clears, and one sent early is kept for the next wait.
 */
#include "platform/named_event.h"

#include <windows.h>

namespace platform {

EventHandle OpenNamedEvent(const char* name) { return CreateEventA(nullptr, FALSE, FALSE, name); }

void SignalNamedEvent(EventHandle event) { SetEvent(event); }

WaitResult WaitNamedEvent(EventHandle event, unsigned timeoutMs) {
  switch (WaitForSingleObject(event, timeoutMs)) {
    case WAIT_OBJECT_0: return WaitResult::Signalled;
    case WAIT_TIMEOUT: return WaitResult::TimedOut;
    default: return WaitResult::Failed;
  }
}

void CloseNamedEvent(EventHandle event) { CloseHandle(event); }

}  // namespace platform
