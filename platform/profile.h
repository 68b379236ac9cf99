// Windows profile files (sections in square brackets, key=value lines):
// the real profile functions on Windows, our own reader and writer elsewhere.
#pragma once

namespace platform {

// The key's value read as an unsigned integer, or `defaultValue` when the
// file, the section or the key is missing or the value is empty.
unsigned ProfileReadInt(const char* section, const char* key, int defaultValue, const char* path);

// Sets the key's value, creating the file and the section when they are
// missing; every other line stays. False when the file cannot be written.
bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path);

}  // namespace platform
