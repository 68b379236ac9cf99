// Small kernel services: sleeping and the running executable's path.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

void SleepMilliseconds(unsigned milliseconds);

// The characters (UTF-16 units on Windows) a path of the window holds with
// its terminator: the file chooser's buffer, and so every path kept.
constexpr std::size_t kPathChars = 512;
// Every path the program keeps (the settings file, the package chosen) is
// UTF-8 in a buffer of this many bytes: the 511 characters of the window's
// path buffers, at three bytes each at most, and the terminator.
constexpr std::size_t kPathSize = 3 * (kPathChars - 1) + 1;

// The directory separator of the platform's paths.
extern const char kPathSeparator;

// Writes the running executable's full path into `buffer` (terminated).
// False when it could not be read or did not fit.
bool ExecutablePath(char* buffer, std::size_t size);
// The running executable's full path, however long; empty when it cannot be read.
std::string ExecutablePath();

// Who runs the program and where, for a run's record: the user's name
// ("uid N" when the system names none) and the machine's name.
std::string UserName();
std::string HostName();
// The name of the user with this id, as the password file gives it ("uid N"
// when it names none; Windows has no such ids: always "uid N").
std::string UserNameOf(unsigned uid);

// How many more files and sockets the process may open, after raising its
// own limit to the most the system lets it have (the hard limit); `limit`
// is then the limit itself. Windows sets no such limit: `wanted`, limit 0.
std::size_t DescriptorsAvailable(std::size_t wanted, std::size_t& limit);

}  // namespace platform
