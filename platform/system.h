// Small kernel services: sleeping and the running executable's path.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

void SleepMilliseconds(unsigned milliseconds);

// The directory separator of the platform's paths.
extern const char kPathSeparator;

// Writes the running executable's full path into `buffer` (terminated).
// False when it could not be read or did not fit.
bool ExecutablePath(char* buffer, std::size_t size);
// The running executable's full path, however long; empty when it cannot be read.
std::string ExecutablePath();

}  // namespace platform
