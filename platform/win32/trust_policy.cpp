#include "platform/trust_policy.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/dacl.h"
#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// A path from a drive's root (X:\...) or a share's (\\server\share\...):
// nothing in it depends on the folder the program runs in.
bool IsFullPath(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 4 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2]))
    return true;
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1]) || path[2] == L'?' || path[2] == L'.')
    return false;
  const std::size_t server = path.find_first_of(L"\\/", 2);
  if (server == std::wstring::npos || server == 2) return false;
  const std::size_t share = path.find_first_of(L"\\/", server + 1);
  return share != std::wstring::npos && share > server + 1 && share + 1 < path.size();
}

// Who besides administrators may change `path` by its access list; "" when nobody.
std::string MayChange(const std::wstring& path, std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    error = SystemErrorText(status);
    return "";
  }
  std::string who = WhoMayChange(dacl);
  LocalFree(descriptor);
  return who;
}

// The keys file and its folder, which no user but an administrator may
// change: "" when so, else what is wrong and the mend.
std::string Looseness(const std::wstring& file) {
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return "";  // refused where it is read
  const std::size_t slash = file.find_last_of(L"\\/");
  const std::wstring folder = file.substr(0, slash == 2 ? 3 : slash);
  for (const auto& [path, kind] : {std::make_pair(file, "the keys file "), std::make_pair(folder, "the folder ")}) {
    std::string error;
    const std::string who = MayChange(path, error);
    if (!error.empty()) return std::string("cannot read the access list of ") + kind + WideToUtf8(path) + ": " + error;
    if (who.empty()) continue;
    return kind + WideToUtf8(path) + " may be changed by " + who +
           " (its access list lets them write, delete or take it over); a policy that any user may edit is no "
           "policy: let only administrators and SYSTEM change it (icacls \"" + WideToUtf8(path) +
           "\" /inheritance:r /grant:r Administrators:F SYSTEM:F Users:R)";
  }
  return "";
}

}  // namespace

std::string WhoMayChange(const ACL* dacl) {
  if (dacl == nullptr) return "Everyone";
  constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                   WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
  static const struct {
    const wchar_t* sid;
    const char* name;
  } kEveryUser[] = {{L"S-1-1-0", "Everyone"}, {L"S-1-5-32-545", "Users"}, {L"S-1-5-11", "Authenticated Users"},
                    {L"S-1-5-4", "INTERACTIVE"}};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kChanges) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const auto& user : kEveryUser) {
      PSID known = nullptr;
      if (!ConvertStringSidToSidW(user.sid, &known)) continue;
      const bool same = EqualSid(sid, known) != 0;
      LocalFree(known);
      if (same) return user.name;
    }
  }
  return "";
}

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
  // An expandable value would take its %VARIABLES% from whoever starts the
  // program: any user could point it at keys of their own.
  if (type == REG_EXPAND_SZ) {
    policy.error = policy.where + " is REG_EXPAND_SZ: its %VARIABLES% would come from the environment of whoever "
                                  "runs the program; write the keys file's full path as REG_SZ";
    return policy;
  }
  if (type != REG_SZ) {
    policy.error = policy.where + " is not a text value (REG_SZ)";
    return policy;
  }
  const std::wstring path(value.data());
  if (path.empty()) {
    policy.error = policy.where + " is empty: it names no keys file";
    return policy;
  }
  // A relative path would be taken against the folder the program runs in
  // (the file chooser moves it to any package's folder).
  if (!IsFullPath(path)) {
    policy.error = policy.where + " must be a full path (X:\\... or \\\\server\\share\\...), not " + WideToUtf8(path);
    return policy;
  }
  policy.keysPath = WideToUtf8(path);
  policy.error = Looseness(path);
  return policy;
}

}  // namespace platform
