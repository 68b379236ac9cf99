// Ctrl+C, a termination signal, and on Windows the console's close: the
// handler only raises a flag, which the program's threads watch.
#pragma once

#include <atomic>

namespace platform {

// Raises `flag` on an interrupt. On the console's close Windows ends the
// process soon after: the handler then gives the program a few seconds.
void RaiseOnInterrupt(std::atomic<bool>& flag);

}  // namespace platform
