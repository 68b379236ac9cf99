#include "platform/trust_policy.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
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

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  void Close() {
    if (*this) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_;
};

// A SID made from its text form, freed with the object.
class KnownSid {
 public:
  explicit KnownSid(const wchar_t* text) { ConvertStringSidToSidW(text, &sid_); }
  KnownSid(const KnownSid&) = delete;
  KnownSid& operator=(const KnownSid&) = delete;
  ~KnownSid() {
    if (sid_ != nullptr) LocalFree(sid_);
  }
  bool Is(const SID* sid) const { return sid_ != nullptr && EqualSid(sid_, const_cast<SID*>(sid)) != 0; }

 private:
  PSID sid_ = nullptr;
};

// The accounts that administer the machine, and those an access list may
// name without granting anyone else anything: the creator placeholders
// (which grant nothing on the object itself) and the owner's own rights
// (the owner is checked on its own).
bool Administers(const SID* sid, const SID* wineUser) {
  static const wchar_t* const kAdministrators[] = {
      L"S-1-5-32-544",                                                  // Administrators
      L"S-1-5-18",                                                      // SYSTEM
      L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"  // TrustedInstaller
  };
  for (const wchar_t* text : kAdministrators)
    if (KnownSid(text).Is(sid)) return true;
  return wineUser != nullptr && EqualSid(const_cast<SID*>(wineUser), const_cast<SID*>(sid)) != 0;
}

bool GrantsNobody(const SID* sid) {
  for (const wchar_t* text : {L"S-1-3-0", L"S-1-3-1", L"S-1-3-4"})  // CREATOR OWNER, CREATOR GROUP, OWNER RIGHTS
    if (KnownSid(text).Is(sid)) return true;
  return false;
}

// The name messages give an account: the usual one for the accounts that
// stand for many users, else the local name and the SID (never a lookup
// that would ask a domain's server).
std::string AccountName(const SID* sid) {
  static const struct {
    const wchar_t* sid;
    const char* name;
  } kKnown[] = {{L"S-1-1-0", "Everyone"},     {L"S-1-5-32-545", "Users"},       {L"S-1-5-11", "Authenticated Users"},
                {L"S-1-5-4", "INTERACTIVE"},  {L"S-1-5-32-546", "Guests"},      {L"S-1-5-7", "ANONYMOUS LOGON"},
                {L"S-1-5-2", "NETWORK"},      {L"S-1-5-32-547", "Power Users"}, {L"S-1-5-6", "SERVICE"}};
  for (const auto& known : kKnown)
    if (KnownSid(known.sid).Is(sid)) return known.name;
  wchar_t* text = nullptr;
  std::string sidText = "an account";
  if (ConvertSidToStringSidW(const_cast<SID*>(sid), &text)) {
    sidText = WideToUtf8(text);
    LocalFree(text);
  }
  // A domain's own groups, by their relative ids.
  const BYTE count = *GetSidSubAuthorityCount(const_cast<SID*>(sid));
  if (sidText.rfind("S-1-5-21-", 0) == 0 && count == 5) {
    const DWORD rid = *GetSidSubAuthority(const_cast<SID*>(sid), 4);
    if (rid == 513) return "Domain Users (" + sidText + ")";
    if (rid == 514) return "Domain Guests (" + sidText + ")";
  }
  using LookupLocal = BOOL(WINAPI*)(PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD, PSID_NAME_USE);
  const auto lookup = reinterpret_cast<LookupLocal>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "LookupAccountSidLocalW")));
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  if (lookup != nullptr && lookup(const_cast<SID*>(sid), name, &nameSize, domain, &domainSize, &use))
    return WideToUtf8(domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name)) + " (" + sidText +
           ")";
  return sidText;
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Under Wine, the prefix's own user when Wine runs us as the machine's
// administrator (an elevated token of a member of Administrators): Wine
// shows the files of the Unix user it runs as owned by that user, and every
// other Unix user's by ANONYMOUS LOGON. Empty elsewhere.
std::vector<BYTE> WineAdministrator() {
  std::vector<BYTE> sid;
  if (!UnderWine()) return sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  PSID group = nullptr;
  BOOL member = FALSE;
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated &&
      ConvertStringSidToSidW(L"S-1-5-32-544", &group) && CheckTokenMembership(nullptr, group, &member) && member &&
      GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
    const PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    const BYTE* bytes = static_cast<const BYTE*>(self);
    sid.assign(bytes, bytes + GetLengthSid(self));
  }
  if (group != nullptr) LocalFree(group);
  CloseHandle(token);
  return sid;
}

std::string NtStatusText(NTSTATUS status) { return SystemErrorText(RtlNtStatusToDosError(status)); }

// The normal form of a full path, as every Win32 call would take it ("/" as
// "\", "." and ".." resolved); empty when the system cannot make one.
std::wstring NormalPath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return L"";
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (written == 0 || written >= needed) return L"";
  full.resize(written);
  return full;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Where an open file or folder really is, by the system's own name for it
// (at any length, where GetFinalPathNameByHandleW stops at MAX_PATH under
// Wine); empty with the reason when it cannot say.
std::wstring ObjectName(HANDLE handle, std::string& reason) {
  std::vector<BYTE> buffer(sizeof(OBJECT_NAME_INFORMATION) + 32768 * sizeof(wchar_t));
  ULONG size = 0;
  const NTSTATUS status =
      NtQueryObject(handle, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &size);
  if (status < 0) {
    reason = NtStatusText(status);
    return L"";
  }
  const auto* name = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  std::wstring path(name->Name.Buffer, name->Name.Length / sizeof(wchar_t));
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  if (path.empty()) reason = "the system gives it no name";
  return path;
}

// One part of the keys file's path, opened and checked.
struct Part {
  Handle handle;
  std::wstring path;   // as the policy names it, for messages
  std::wstring final;  // where the system says it is (under Wine only)
};

// What is wrong with `part`, which is held to `rule`: "" when nothing.
std::string Looseness(const Part& part, PolicyPart rule, const SID* wineUser) {
  const std::string kind = rule == PolicyPart::KeysFile ? "the keys file " : "the folder ";
  const std::string path = WideToUtf8(part.path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(part.handle.get(), &info))
    return "cannot read the attributes of " + kind + path + ": " + SystemErrorText(GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return kind + path + " is a link (a junction, a symbolic link or another reparse point); links are not "
                         "followed: name the keys file by its own path, in folders that are none";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  const DWORD status = GetSecurityInfo(part.handle.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                       &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return "cannot read the access list of " + kind + path + ": " + SystemErrorText(status);
  const std::string stranger = UntrustedOwner(static_cast<SID*>(owner), wineUser);
  const std::string who = WhoMayChange(dacl, rule, wineUser);
  LocalFree(descriptor);
  if (!stranger.empty())
    return kind + path + " is owned by " + stranger +
           ", not by Administrators, SYSTEM or TrustedInstaller; a policy that any user may edit is no policy: let "
           "only administrators own it (icacls \"" + path + "\" /setowner Administrators)";
  if (!who.empty())
    return kind + path + " may be changed by " + who +
           " (its access list lets them write, delete or take it over); a policy that any user may edit is no "
           "policy: let only administrators and SYSTEM change it (icacls \"" + path +
           "\" /inheritance:r /grant:r Administrators:F SYSTEM:F Users:R)";
  return "";
}

// Opens `name` inside the folder `parent` (relative to its handle, as
// openat does: a folder renamed or replaced once opened cannot send the walk
// elsewhere), never following a link. Null handle with the reason.
Handle OpenInside(const Part& parent, const std::wstring& name, bool folder, std::string& reason) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent.handle.get(), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const ACCESS_MASK access =
      folder ? READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE : FILE_GENERIC_READ;
  const ULONG options = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                        (folder ? FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE);
  const NTSTATUS status =
      NtCreateFile(&handle, access, &attributes, &io, nullptr, 0, kShare, FILE_OPEN, options, nullptr, 0);
  if (status < 0) {
    reason = NtStatusText(status);
    return Handle();
  }
  return Handle(handle);
}

// Walks the keys file's path (full) from its root, one part at a time, each
// opened inside the folder before it and checked on what was opened; the
// file is left open for reading in `file`. "" when every part passed, else
// what is wrong (`openFailed` set when a part could not be opened).
std::string WalkToKeys(const std::wstring& given, Handle& file, bool& openFailed) {
  openFailed = false;
  const std::wstring path = NormalPath(given);
  std::wstring root, longRoot;
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    root = path.substr(0, 3);
    longRoot = L"\\\\?\\" + root;
  } else if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\') {
    const std::size_t server = path.find(L'\\', 2);
    const std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    if (share == std::wstring::npos) return "the keys file " + WideToUtf8(given) + " names no file on a share";
    root = path.substr(0, share + 1);
    longRoot = L"\\\\?\\UNC\\" + root.substr(2);
  } else {
    return "the keys file " + WideToUtf8(given) + " is no full path the system can read";
  }
  std::vector<std::wstring> names;
  for (std::size_t start = root.size(); start < path.size();) {
    std::size_t slash = path.find(L'\\', start);
    if (slash == std::wstring::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (names.empty()) return "the keys file " + WideToUtf8(given) + " names a folder";
  const std::vector<BYTE> wineAdministrator = WineAdministrator();
  const SID* wineUser =
      wineAdministrator.empty() ? nullptr : reinterpret_cast<const SID*>(wineAdministrator.data());
  const bool underWine = UnderWine();
  std::vector<Part> parts;
  parts.push_back({Handle(CreateFileW(longRoot.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr)),
                   root, L""});
  if (!parts[0].handle) {
    openFailed = true;
    return "cannot open the folder " + WideToUtf8(root) + ": " + SystemErrorText(GetLastError());
  }
  std::string unnamed;
  if (underWine) parts[0].final = ObjectName(parts[0].handle.get(), unnamed);
  for (std::size_t i = 0;; ++i) {
    const bool keysFolder = i + 1 == names.size();
    const PolicyPart rule = i == names.size() ? PolicyPart::KeysFile
                            : keysFolder      ? PolicyPart::KeysFolder
                                              : PolicyPart::FolderAbove;
    Part& part = parts.back();
    if (std::string loose = Looseness(part, rule, wineUser); !loose.empty()) return loose;
    if (i == names.size()) break;
    const std::wstring nextPath = i == 0 ? root + names[i] : part.path + L"\\" + names[i];
    std::string reason;
    Handle next = OpenInside(part, names[i], !keysFolder, reason);
    if (!next) {
      openFailed = true;
      return keysFolder ? reason : "cannot open the folder " + WideToUtf8(nextPath) + ": " + reason;
    }
    std::wstring final;
    // Wine follows a Unix link without showing it as a reparse point: there a
    // part must be where it was opened, by the name it was opened by.
    if (underWine) {
      final = ObjectName(next.get(), unnamed);
      const std::string kind = keysFolder ? "the keys file " : "the folder ";
      if (final.empty() || part.final.empty())
        return "cannot tell where " + kind + WideToUtf8(nextPath) + " is: " + unnamed;
      if (!SameText(final, part.final + L"\\" + names[i]))
        return kind + WideToUtf8(nextPath) + " is a link (to " +
               WideToUtf8(final.compare(0, 4, L"\\??\\") == 0 ? final.substr(4) : final) +
               "); links are not followed: name the keys file by its own path, in folders that are none";
    }
    parts.push_back({std::move(next), nextPath, final});
  }
  file = std::move(parts.back().handle);
  return "";
}

bool ReadAll(HANDLE handle, std::size_t limit, std::string& content, std::string& error) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      error = SystemErrorText(GetLastError());
      return false;
    }
    if (got == 0) return true;
    if (content.size() + got > limit) {
      error = "larger than " + SizeText(limit);
      return false;
    }
    content.append(buffer, got);
  }
}

}  // namespace

std::string UntrustedOwner(const SID* owner, const SID* wineUser) {
  if (owner == nullptr) return "no one (its security descriptor names no owner)";
  return Administers(owner, wineUser) ? "" : AccountName(owner);
}

std::string WhoMayChange(const ACL* dacl, PolicyPart part, const SID* wineUser) {
  if (dacl == nullptr) return "Everyone";
  // Deleting it, re-permitting it or taking it over, on anything.
  constexpr ACCESS_MASK kTakeOver = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
  // A file's bytes; a folder's entries, added or taken away.
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | GENERIC_WRITE;
  const ACCESS_MASK changes = part == PolicyPart::FolderAbove ? kTakeOver | FILE_DELETE_CHILD : kTakeOver | kWrite;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return "anyone (its access list cannot be read)";
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    ACCESS_MASK mask = 0;
    const SID* sid = nullptr;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        mask = allowed->Mask;
        sid = reinterpret_cast<const SID*>(&allowed->SidStart);
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(entry);
        const BYTE* at = reinterpret_cast<const BYTE*>(&allowed->ObjectType);
        if ((allowed->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
        if ((allowed->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
        mask = allowed->Mask;
        sid = reinterpret_cast<const SID*>(at);
        break;
      }
      default:
        return "an entry of a kind this check does not know (type " + std::to_string(header->AceType) + ")";
    }
    if ((mask & changes) == 0 || Administers(sid, wineUser) || GrantsNobody(sid)) continue;
    return AccountName(sid);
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
  Handle file;
  bool openFailed = false;
  const std::string loose = WalkToKeys(path, file, openFailed);
  std::string reason;
  if (openFailed) {
    policy.error = "cannot read the trusted keys file " + policy.keysPath + ": " + loose;
  } else if (!loose.empty()) {
    policy.error = loose;
  } else if (!ReadAll(file.get(), kTrustedKeysLimit, policy.keys, reason)) {
    policy.error = "cannot read the trusted keys file " + policy.keysPath + ": " + reason;
    policy.keys.clear();
  }
  return policy;
}

}  // namespace platform
