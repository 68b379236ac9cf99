// Ctrl+C, a termination signal, the terminal's close (SIGHUP; on Windows the
// console's close): the handler only raises a flag, which the program's
// threads watch. A reader that went away (a closed pipe) never ends the
// process: the write fails instead, and the program decides.
#pragma once

#include <atomic>

namespace platform {

// Raises `flag` on an interrupt. On the console's close Windows ends the
// process soon after: the handler then gives the program a few seconds.
void RaiseOnInterrupt(std::atomic<bool>& flag);

// Runs `action` on an interrupt, for a program that ends there and then: in
// the signal handler, or on Windows on the console's handler thread, for
// every console event (Ctrl+C, Ctrl+Break, the console's close, log-off,
// shut-down). Only calls that are safe there; it must not return.
void RunOnInterrupt(void (*action)());

}  // namespace platform
