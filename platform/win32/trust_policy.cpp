#include "platform/trust_policy.h"

#include <windows.h>

#include <vector>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {

TrustPolicy ReadTrustPolicy() {
  TrustPolicy policy;
  policy.where = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Loadwright\\TrustedKeys";
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Loadwright", 0,
                                 KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  // Only a key or value that is plainly not there means no policy; anything
  // else (no right to read it, a value of another type) refuses every package.
  if (status == ERROR_FILE_NOT_FOUND) return policy;
  policy.present = true;
  if (status != ERROR_SUCCESS) {
    policy.error = "cannot read " + policy.where + ": " + SystemErrorText(static_cast<DWORD>(status));
    return policy;
  }
  DWORD type = 0, size = 0;
  status = RegQueryValueExW(key, L"TrustedKeys", nullptr, &type, nullptr, &size);
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
  if (status == ERROR_SUCCESS)
    status = RegQueryValueExW(key, L"TrustedKeys", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) {
    policy.present = false;
    return policy;
  }
  if (status != ERROR_SUCCESS) {
    policy.error = "cannot read " + policy.where + ": " + SystemErrorText(static_cast<DWORD>(status));
    return policy;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    policy.error = policy.where + " is not a text value (REG_SZ)";
    return policy;
  }
  std::wstring path(value.data());
  if (type == REG_EXPAND_SZ) {
    std::vector<wchar_t> expanded(32768, L'\0');
    if (ExpandEnvironmentStringsW(path.c_str(), expanded.data(), static_cast<DWORD>(expanded.size())) != 0)
      path = expanded.data();
  }
  if (path.empty()) {
    policy.error = policy.where + " is empty: it names no keys file";
    return policy;
  }
  policy.keysPath = WideToUtf8(path);
  return policy;
}

}  // namespace platform
