#include "platform/profile.h"

#include <windows.h>

namespace platform {

unsigned ProfileReadInt(const char* section, const char* key, int defaultValue, const char* path) {
  return GetPrivateProfileIntA(section, key, defaultValue, path);
}

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
  return WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

}  // namespace platform
