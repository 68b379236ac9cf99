#include "platform/record_file.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

// Windows has no modes and no links of the POSIX kind: what stands for them
// is the owner and access list of the file and its folder (read from the
// opened handles), and reparse points (symbolic links, junctions), which are
// opened as themselves and refused. The record and its lock file are made
// with an access list of their own: their owner, SYSTEM and Administrators.
// A record's handle never shares deletion, so no one renames it while a run
// writes it; a rotation elsewhere cuts it at most. Under Wine a POSIX link
// is followed below the Windows API, so no reparse point is seen there.
namespace platform {
namespace {

std::string Reason() { return SystemErrorText(GetLastError()); }

// The account of the running process.
std::vector<BYTE> ProcessUser() {
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    user.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  }
  CloseHandle(token);
  return user;
}

// The caller, SYSTEM, Administrators, and the owner as such (OWNER RIGHTS).
bool Trusted(PSID sid, const std::vector<BYTE>& user) {
  return (!user.empty() && EqualSid(sid, const_cast<BYTE*>(user.data()))) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return WideToUtf8(name);
  wchar_t* text = nullptr;
  std::string result = "an unknown account";
  if (ConvertSidToStringSidW(sid, &text)) {
    result = WideToUtf8(text);
    LocalFree(text);
  }
  return result;
}

// Why the object open as `handle` (the record, `what` "it", or its folder)
// could hold what someone else wrote; empty when it could not.
std::string Unsound(HANDLE handle, bool folder, const std::string& what) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return what + ": its owner and access list cannot be read: " + SystemErrorText(got);
  const std::vector<BYTE> user = ProcessUser();
  std::string why;
  const DWORD changes = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                        GENERIC_ALL | (folder ? FILE_DELETE_CHILD : 0);
  if (owner == nullptr || !Trusted(owner, user)) {
    why = what + " is owned by " + (owner ? AccountName(owner) : "no one") + ", neither you nor an administrator";
  } else if (dacl == nullptr) {
    why = what + " may be written by everyone (it has no access list)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      // Entries that only pass on to what a folder holds do not count for the object itself.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      const PSID sid = &ace->SidStart;
      if ((ace->Mask & changes) != 0 && !Trusted(sid, user)) why = what + " may be written by " + AccountName(sid);
    }
  }
  LocalFree(descriptor);
  return why;
}

// An access list for a file made here: read, write and delete for the
// caller and SYSTEM, and for Administrators unless `ownerOnly` (the lock
// file: whoever may open it may hold every run off).
class OwnAccess {
 public:
  explicit OwnAccess(bool ownerOnly) {
    const std::vector<BYTE> user = ProcessUser();
    wchar_t* sid = nullptr;
    if (user.empty() || !ConvertSidToStringSidW(const_cast<BYTE*>(user.data()), &sid)) return;
    const std::wstring sddl = std::wstring(L"D:P(A;;0x13019f;;;SY)") + (ownerOnly ? L"" : L"(A;;0x13019f;;;BA)") +
                              L"(A;;0x13019f;;;" + sid + L")";
    LocalFree(sid);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
    }
  }
  ~OwnAccess() { LocalFree(descriptor_); }
  OwnAccess(const OwnAccess&) = delete;
  OwnAccess& operator=(const OwnAccess&) = delete;
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The record's folder and its name in it.
bool SplitPath(const std::string& path, std::string& folder, std::string& name, std::string& error) {
  const std::size_t slash = path.find_last_of("\\/");
  folder = slash == std::string::npos ? "." : path.substr(0, slash + (slash == 2 && path[1] == ':'));
  if (slash == 0) folder = path.substr(0, 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = "it names a folder";
    return false;
  }
  return true;
}

bool CheckFolder(const std::string& folder, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "its folder " + folder + " is missing"
                                                                         : "its folder " + folder + ": " + Reason();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    error = "its folder " + folder + " is missing";
    return false;
  }
  error = Unsound(handle, true, "its folder " + folder);
  CloseHandle(handle);
  return error.empty();
}

// Opens `path` as itself (a reparse point is not followed, and so nothing is
// made through one) and checks what was opened. Invalid with the reason.
HANDLE OpenChecked(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, const std::string& what,
                   std::string& error) {
  OwnAccess own(what != "it");
  HANDLE handle = CreateFileW(path.c_str(), access | READ_CONTROL, share, own.get(), disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = (what == "it" ? "" : what + ": ") + Reason();
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
    error = "not a regular file (a pipe or a device)";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = what + " is a link (a reparse point)";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "Is a directory";
  } else {
    error = Unsound(handle, false, what);
  }
  if (error.empty()) return handle;
  CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
}

// The lock file's bytes: one holds a run, one a line being written.
constexpr DWORD kRunLockAt = 0;
constexpr DWORD kLineLockAt = 1;

bool TryLock(HANDLE handle, DWORD at, bool exclusive) {
  OVERLAPPED where{};
  where.Offset = at;
  return LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0, 1, 0, &where) != 0;
}

void Unlock(HANDLE handle, DWORD at) {
  OVERLAPPED where{};
  where.Offset = at;
  UnlockFileEx(handle, 0, 1, 0, &where);
}

bool LockedByOther() { return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING; }

bool WriteAll(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(handle, data, ask, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

constexpr unsigned kStoppedLineWait = 1000;

class Win32Record final : public AppendingFile {
 public:
  Win32Record(HANDLE handle, HANDLE lock, std::wstring path) : handle_(handle), lock_(lock), path_(std::move(path)) {}
  ~Win32Record() override {
    for (HANDLE h : {handle_, lock_})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  bool AppendWhole(const std::string& bytes, std::string& error) override {
    if (!LockLine(error)) return false;
    const bool appended = AppendLocked(bytes, error);
    if (locksKept_) Unlock(lock_, kLineLockAt);
    return appended;
  }

  bool Sync(std::string& error) override {
    if (FlushFileBuffers(handle_) != 0) return true;
    error = Reason();
    return false;
  }

  bool Close(std::string& error) override {
    const bool flushed = FlushFileBuffers(handle_) != 0;
    if (!flushed) error = Reason();
    const bool closed = CloseHandle(handle_) != 0;
    if (flushed && !closed) error = Reason();
    handle_ = INVALID_HANDLE_VALUE;
    return flushed && closed;
  }

  RunLock LockRun(bool exclusive, unsigned waitMilliseconds, const std::atomic<bool>& stop,
                  const std::function<void()>& waiting) override {
    wait_ = waitMilliseconds;
    stop_ = &stop;
    for (unsigned waited = 0;; waited += 100) {
      if (TryLock(lock_, kRunLockAt, exclusive)) return RunLock::Held;
      if (!LockedByOther()) {
        locksKept_ = false;
        return RunLock::None;
      }
      if (stop) return RunLock::Stopped;
      if (waited >= waitMilliseconds) return RunLock::Busy;
      if (waited == 0 && waiting) waiting();
      Sleep(100);
    }
  }

  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    if (!ReadFile(handle_, buffer, ask, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        got = 0;
        return true;
      }
      error = Reason();
      return false;
    }
    got = read;
    return true;
  }

  void SetFirstLine(const std::string& line) override { firstLine_ = line; }

 private:
  bool LockLine(std::string& error) {
    if (!locksKept_) return true;
    unsigned waited = 0, sinceStop = 0, pause = 1;
    while (!TryLock(lock_, kLineLockAt, true)) {
      if (!LockedByOther()) return true;
      const bool stopped = stop_ != nullptr && *stop_;
      if (waited >= wait_ || (stopped && sinceStop >= kStoppedLineWait)) {
        error = "another run held the record in the middle of a line for " + std::to_string(waited / 1000) + " s";
        return false;
      }
      Sleep(pause);
      waited += pause;
      if (stopped) sinceStop += pause;
      pause = pause < 20 ? pause * 2 : 20;
    }
    return true;
  }

  bool ReadWhole(std::uint64_t offset, char* buffer, std::size_t count) {
    while (count > 0) {
      std::size_t got = 0;
      std::string ignored;
      if (!ReadAt(offset, buffer, count, got, ignored) || got == 0) return false;
      buffer += got;
      offset += got;
      count -= got;
    }
    return true;
  }

  bool AppendLocked(const std::string& bytes, std::string& error) {
    // The handle may only append (FILE_APPEND_DATA): every write goes to the end as one.
    LARGE_INTEGER before{};
    const bool sized = GetFileSizeEx(handle_, &before) != 0;
    const std::uint64_t size = sized ? static_cast<std::uint64_t>(before.QuadPart) : 0;
    // A file cut under the run no longer holds the run's last line where it wrote it.
    bool cut = false;
    if (sized && !lastLine_.empty()) {
      std::string there(lastLine_.size(), '\0');
      cut = size < lastAt_ + lastLine_.size() || !ReadWhole(lastAt_, &there[0], there.size()) || there != lastLine_;
    }
    // A record whose last line was cut (a crash mid-write, a copy cut short)
    // gets its line end first, so that this line stays whole.
    char last = '\n';
    if (sized && size > 0 && !ReadWhole(size - 1, &last, 1)) last = '\n';
    std::string text = last == '\n' ? "" : "\n";
    if (cut && !firstLine_.empty()) text += firstLine_;
    text += bytes;
    if (!WriteAll(handle_, text.data(), text.size())) {
      error = Reason();
      if (sized) TakeBack(before);
      return false;
    }
    lastAt_ = size + text.size() - bytes.size();
    lastLine_ = bytes;
    return true;
  }

  // The append-only handle cannot cut the file: a second one, for this alone.
  void TakeBack(const LARGE_INTEGER& size) {
    HANDLE cut = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (cut == INVALID_HANDLE_VALUE) return;
    if (SetFilePointerEx(cut, size, nullptr, FILE_BEGIN)) SetEndOfFile(cut);
    CloseHandle(cut);
  }

  HANDLE handle_;
  HANDLE lock_;
  std::wstring path_;
  bool locksKept_ = true;
  unsigned wait_ = 300 * 1000;
  const std::atomic<bool>* stop_ = nullptr;
  std::string firstLine_;
  std::string lastLine_;
  std::uint64_t lastAt_ = 0;
};

class RecordReader final : public RawFile {
 public:
  explicit RecordReader(HANDLE handle) : handle_(handle) {}
  ~RecordReader() override { CloseHandle(handle_); }
  bool Size(std::uint64_t& size, std::string& error) override {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_, &value)) return error = Reason(), false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    DWORD read = 0;
    const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    if (!ReadFile(handle_, buffer, ask, &read, nullptr)) return error = Reason(), false;
    got = read;
    return true;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error) {
  std::string folder, name;
  if (!SplitPath(path, folder, name, error) || !CheckFolder(folder, error)) return nullptr;
  // Append only (no FILE_WRITE_DATA): each write lands at the end of the
  // file as one, whatever other runs write. Read too, for a run that decides
  // by the record. No FILE_SHARE_DELETE: the record is not renamed under a run.
  const std::wstring wide = FilePath(path);
  HANDLE handle = OpenChecked(wide, GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              OPEN_ALWAYS, "it", error);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE lock = OpenChecked(FilePath(path + ".lock"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_ALWAYS, "its lock file " + name + ".lock", error);
  if (lock == INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32Record>(handle, lock, wide);
}

std::unique_ptr<RawFile> OpenRecordForReading(const std::string& path, std::string& error) {
  std::string folder, name;
  if (!SplitPath(path, folder, name, error) || !CheckFolder(folder, error)) return nullptr;
  HANDLE handle = OpenChecked(FilePath(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, "it", error);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<RecordReader>(handle);
}

bool CheckRecordFolder(const std::string& path, std::string& error) {
  std::string folder, name;
  return SplitPath(path, folder, name, error) && CheckFolder(folder, error);
}

bool RunHoldsRecordLock(const std::string& path) {
  HANDLE lock = CreateFileW(FilePath(path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return false;
  const bool free = TryLock(lock, kRunLockAt, true);
  const bool held = !free && LockedByOther();
  if (free) Unlock(lock, kRunLockAt);
  CloseHandle(lock);
  return held;
}

}  // namespace platform
