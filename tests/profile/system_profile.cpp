/*
 * Passes UTF-8 arguments, converted to wide strings, to the Windows private profile calls, behind
 * signatures that match the project's own profile functions.
 */
#include "system_profile.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

// The converted strings are temporaries that live until the call has returned.
unsigned SystemProfileReadInt(const char* section, const char* key, int defaultValue, const char* path) {
  return GetPrivateProfileIntW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(), defaultValue,
                               Utf8ToWide(path).c_str());
}

bool SystemProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
  return WritePrivateProfileStringW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(),
                                    Utf8ToWide(value).c_str(), Utf8ToWide(path).c_str()) != FALSE;
}

}  // namespace platform
