// Windows profile files (sections in square brackets, key=value lines), read
// and written by our own reader and writer in both builds, as the Windows
// profile functions read and write them (compared with them by the
// differential test), but at any path length and never half-written.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/output_file.h"

namespace platform {

// The key's value read as an unsigned integer, or `defaultValue` when the
// file, the section or the key is missing or the value is empty.
unsigned ProfileReadInt(const char* section, const char* key, int defaultValue, const char* path);

struct ProfileEntry {
  const char* key;
  const char* value;
};

// Sets each key of the section to its value, creating the file and the
// section when they are missing; every other line stays. The file is
// replaced whole (a new file beside it, then a rename), so that it holds
// either what it held or every new value; where the folder takes no new
// file, a file already there is rewritten in place (it keeps its owner and
// access list). False when it cannot be written.
bool ProfileWrite(const char* section, const ProfileEntry* entries, std::size_t count, const char* path);
bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path);

// The same write through the caller's replacing file (tests inject one that fails).
using ReplacingFileMaker = std::function<std::unique_ptr<OutputFile>(const std::string& target, std::string& error)>;
bool ProfileWrite(const char* section, const ProfileEntry* entries, std::size_t count, const char* path,
                  const ReplacingFileMaker& make);

}  // namespace platform
