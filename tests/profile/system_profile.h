// Windows only: the system's own profile functions, which the settings do
// not use (they stop at MAX_PATH and write key by key), kept to compare ours
// with them.
#pragma once

namespace platform {

unsigned SystemProfileReadInt(const char* section, const char* key, int defaultValue, const char* path);
bool SystemProfileWriteString(const char* section, const char* key, const char* value, const char* path);

}  // namespace platform
