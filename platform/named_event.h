// Named auto-reset events: created non-signalled by whoever opens the name
// first; a wait that succeeds resets the event. The POSIX backend keeps the
// names in a registry of the process.
#pragma once

namespace platform {

using EventHandle = void*;

// Opens the event of that name, creating it when it does not exist yet. Null on failure.
EventHandle OpenNamedEvent(const char* name);
void SignalNamedEvent(EventHandle event);

enum class WaitResult { Signalled, TimedOut, Failed };
// Waits up to `timeoutMs` (0: a poll that never blocks).
WaitResult WaitNamedEvent(EventHandle event, unsigned timeoutMs);

// The event itself goes when its last handle is closed.
void CloseNamedEvent(EventHandle event);

}  // namespace platform
