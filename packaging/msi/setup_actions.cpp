// The installer's own steps, run by Windows Installer (and by Wine's msiexec)
// from the MSI's Binary table:
//   PreventDowngrade when a later version is installed: the install stops at
//                  once, saying so (in the log too, where Wine logs no
//                  launch condition's nor error action's message).
//   CheckAddress   before anything changes: the ADDRESS an administrator gave
//                  is a device's address, or the install stops with a message;
//                  then it hands the deferred steps what they need, with the
//                  settings file as it is now.
//   WriteSettings  at the end of an install, upgrade or repair, as the
//                  system: the settings file beside the window is there as the
//                  user left it (put back when the removal of an older version
//                  took it), holds ADDRESS when one was given, and every user
//                  of the machine may read and write it (that file and nothing
//                  more: the folder stays the administrators').
//   RemoveSettings on an uninstall: the settings file goes with the program
//                  (not when an upgrade removes the older version, where
//                  Windows says so; Wine does not, and WriteSettings puts it back).
// The deferred steps cannot read the session's properties: each gets its
// CustomActionData from CheckAddress, "FOLDER|ADDRESS|FILE" (FILE: empty when
// there was none, else "=" and its bytes in hex) and "FOLDER".
#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>

#include <cstdint>
#include <memory>
#include <string>

#include "device/address.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"
#include "settings/settings.h"

namespace {

const wchar_t kSettingsName[] = L"TAVOLoadwright.ini";
// The most of a settings file carried over an upgrade (the window reads no more).
constexpr std::size_t kSettingsLimit = 1u << 20;

class Record {
 public:
  explicit Record(unsigned fields) : handle_(MsiCreateRecord(fields)) {}
  ~Record() { MsiCloseHandle(handle_); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  wchar_t none[1] = L"";
  DWORD size = 0;
  if (MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) return L"";
  std::wstring value(++size, L'\0');
  if (MsiGetPropertyW(install, name, &value[0], &size) != ERROR_SUCCESS) return L"";
  value.resize(size);
  return value;
}

// In a message box when the install has its dialogs, in the log when quiet
// (/qn /l*v FILE). The text goes in as a field: brackets in what a user
// typed are never read as the installer's [PROPERTY] references.
void Say(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  Record record(1);
  MsiRecordSetStringW(record.get(), 0, L"[1]");
  MsiRecordSetStringW(record.get(), 1, platform::Utf8ToWide(text).c_str());
  MsiProcessMessage(install, kind, record.get());
}

UINT Fail(MSIHANDLE install, const std::string& text) {
  Say(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  return ERROR_INSTALL_FAILURE;
}

std::string LastError() { return platform::SystemErrorText(GetLastError()); }

// What is wrong with ADDRESS as a device's address, in words; empty when nothing.
std::string AddressProblem(const std::string& address, std::uint8_t octets[4]) {
  const std::string fault = AddressFault(address);
  if (!fault.empty()) return fault;
  ParseAddress(address, octets);
  return IsDeviceAddress(octets) ? "" : "no device has this address";
}

std::wstring Hex(const std::string& bytes) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

bool FromHex(const std::wstring& text, std::string& bytes) {
  const auto value = [](wchar_t c) { return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1; };
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// Writes `bytes` as the whole file at `path`, replacing it in one rename.
bool WriteWhole(const std::string& path, const std::string& bytes, std::string& error) {
  std::unique_ptr<platform::OutputFile> out = platform::CreateReplacing(path, error);
  return out && out->Write(bytes.data(), bytes.size(), error) && out->Commit(error);
}

// Lets the machine's Users group read and write the file: not delete it,
// re-permit it or take it over, and nothing in the folder around it.
bool LetUsersWrite(const std::wstring& path, std::string& error) {
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD usersSize = sizeof users;
  if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersSize)) {
    error = LastError();
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    error = platform::SystemErrorText(status);
    return false;
  }
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL updated = nullptr;
  status = SetEntriesInAclW(1, &access, dacl, &updated);
  if (status == ERROR_SUCCESS)
    status = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, updated, nullptr);
  if (updated != nullptr) LocalFree(updated);
  LocalFree(descriptor);
  if (status != ERROR_SUCCESS) error = platform::SystemErrorText(status);
  return status == ERROR_SUCCESS;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall PreventDowngrade(MSIHANDLE install) {
  // FindRelatedProducts names the later version's product code here.
  const std::wstring later = Property(install, L"WIX_DOWNGRADE_DETECTED");
  wchar_t version[64] = L"";
  DWORD size = 64;
  if (MsiGetProductInfoW(later.c_str(), L"VersionString", version, &size) != ERROR_SUCCESS) version[0] = 0;
  const std::string installed = version[0] != 0 ? " " + platform::WideToUtf8(version) : "";
  const std::string mine = platform::WideToUtf8(Property(install, L"ProductVersion"));
  return Fail(install, "A later version of QM-TAVO Loadwright" + installed + " is already installed: " + mine +
                           " is not installed over it, and nothing was changed. To go back to " + mine +
                           ", uninstall the later version first (Apps & features, or msiexec /x).");
}

extern "C" __declspec(dllexport) UINT __stdcall CheckAddress(MSIHANDLE install) {
  const std::wstring folder = Property(install, L"INSTALLDIR");
  std::string address = platform::WideToUtf8(Property(install, L"ADDRESS"));
  // An uninstall writes no address: one given to it is of no matter.
  if (Property(install, L"REMOVE") == L"ALL") address.clear();
  std::uint8_t octets[4];
  if (!address.empty()) {
    const std::string problem = AddressProblem(address, octets);
    if (!problem.empty())
      return Fail(install, "ADDRESS=" + address + " is not a device's IPv4 address (" + problem +
                               "): give four numbers from 0 to 255, as ADDRESS=10.20.30.40. Nothing was installed "
                               "or changed.");
  }
  // The file as it is before anything changes: the removal of an older version may take it.
  std::wstring kept;
  std::string content, error;
  if (platform::ReadWholeFile(platform::WideToUtf8(folder + kSettingsName), kSettingsLimit, content, error))
    kept = L"=" + Hex(content);
  MsiSetPropertyW(install, L"WriteSettings", (folder + L"|" + platform::Utf8ToWide(address) + L"|" + kept).c_str());
  MsiSetPropertyW(install, L"RemoveSettings", folder.c_str());
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSettings(MSIHANDLE install) {
  const std::wstring data = Property(install, L"CustomActionData");
  const std::size_t first = data.find(L'|'), second = data.find(L'|', first + 1);
  if (second == std::wstring::npos) return Fail(install, "The settings step was started without its data.");
  const std::wstring path = data.substr(0, first) + kSettingsName;
  const std::string address = platform::WideToUtf8(data.substr(first + 1, second - first - 1));
  const std::wstring kept = data.substr(second + 1);
  const std::string shown = platform::WideToUtf8(path);
  std::string error;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Gone since the install began (an older version's removal took it): put back as it was.
    std::string content;
    if (!kept.empty() && (!FromHex(kept.substr(1), content) || !WriteWhole(shown, content, error)))
      return Fail(install, "The settings file " + shown + " cannot be put back: " + error);
    // None before: made empty (the window's defaults), so that it is there to be
    // permitted, as a user can make no new file in the folder.
    if (kept.empty() && !WriteWhole(shown, "", error))
      return Fail(install, "The settings file " + shown + " cannot be made: " + error);
  }
  if (!address.empty()) {
    std::uint8_t octets[4];
    if (!AddressProblem(address, octets).empty()) return Fail(install, "ADDRESS=" + address + " is not an address.");
    // The window's own writer: every other line of the file stays.
    if (!SaveSettings(shown.c_str(), Octets{{octets[0], octets[1], octets[2], octets[3]}}))
      return Fail(install, "The device's address cannot be written to " + shown + ".");
    Say(install, INSTALLMESSAGE_INFO, "Loadwright: the device's address " + address + " written to " + shown);
  }
  if (!LetUsersWrite(path, error))
    return Fail(install, "The settings file " + shown + " cannot be opened to the machine's users: " + error);
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveSettings(MSIHANDLE install) {
  const std::wstring folder = Property(install, L"CustomActionData");
  if (folder.empty()) return ERROR_SUCCESS;
  DeleteFileW((folder + kSettingsName).c_str());
  // What a save cut short by a crash may have left beside it.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + kSettingsName + L".*.partial").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do DeleteFileW((folder + found.cFileName).c_str());
    while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return ERROR_SUCCESS;
}
