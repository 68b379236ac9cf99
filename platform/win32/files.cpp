/*
 * Win32 access to files by UTF-8 path: writing, reading and asking about a name. Output into a
 * folder starts at OpenWritingFolder, whose object makes files and further folder objects below
 * itself; what it opens is checked through the open handle by Followed before anything is written.
 * OverwriteInPlace, ReadWholeFile and OpenSharedForReading each work on a single path and turn
 * away what is not a disk file. IsSpecialFile, CanWriteFile and PathExists open nothing and judge
 * by the name and its attributes. The classes own the handles given to them and close them when
 * they go.
 */
#include "platform/files.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// Reads the calling thread's last error, so it has to run before any other system call that may
// replace that code; the failure paths here call it before CloseHandle.
std::string Reason() { return SystemErrorText(GetLastError()); }

// Repeats WriteFile until everything is out, since one call may take less than it was asked to. On
// false the last error is set for Reason(), and part of the data may already be written.
bool WriteAll(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so a larger size goes out in pieces of at most 1 GiB: 2.5 GiB
    // is asked for as 1, 1 and 0.5 GiB.
    const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(handle, data, ask, &written, nullptr)) return false;
    // A write that succeeds with 0 bytes would loop forever and leaves no error code of its own,
    // so one is set for the caller to report.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

class Win32WritingFile final : public WritingFile {
 public:
  explicit Win32WritingFile(HANDLE handle) : handle_(handle) {}
  ~Win32WritingFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool Write(const void* data, std::size_t size, std::string& error) override {
    if (WriteAll(handle_, static_cast<const char*>(data), size)) return true;
    error = Reason();
    return false;
  }
  // The handle is marked invalid even when closing fails, so that the destructor does not close it
  // a second time. Nothing can be written after this call.
  bool Close(std::string& error) override {
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed) error = Reason();
    return closed;
  }

 private:
  HANDLE handle_;
};

// A folder held open by its handle, shared for everything but deleting: while
// it is held it cannot be renamed or removed, so the names made in it stay
// in it.
HANDLE OpenFolder(const std::wstring& path, DWORD flags) {
  // Backup semantics are what lets CreateFileW open a folder at all. The right to list it makes
  // the handle count in the sharing check; a handle opened for attributes alone would not hold off
  // a rename.
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Where an open handle really is ("\\?\C:\dir\name"); empty when the system cannot say.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the name fits, the result is its length without the final null; when it does not, it is
    // the size needed with the null. A name of 300 characters gives 301 against the first 260, the
    // buffer grows to 302, and the second call returns 300.
    const DWORD n = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
    if (n == 0) return L"";
    if (n < path.size()) return path.substr(0, n);
    path.resize(n + 1);
  }
}

// Why the handle opened as `folder`\`name` may not be written: a reparse
// point (a link, a junction: Windows opens the point itself), or a name that
// led elsewhere (Wine follows a Unix link, and says where it went); empty
// when none of these.
std::string Followed(HANDLE handle, const std::wstring& folder, const std::string& name) {
  // The answer comes from the open handle, not from a second look at the name, so it holds for the
  // very object that will be written.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Reason();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a link, which is not followed";
  const std::wstring expected = folder + L"\\" + Utf8ToWide(name);
  const std::wstring found = FinalPath(handle);
  // An unknown place on either side counts as a mismatch, so the name is refused when the system
  // cannot say where it is. The comparison ignores case, because the name on disk may be spelled
  // in other case than the one asked for.
  if (folder.empty() || found.empty() ||
      CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                           static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL)
    return "it leads elsewhere (a link, which is not followed)";
  // Writing to a file with several hard links would change it under its other names too, which may
  // lie outside this folder.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1)
    return "it has other names (hard links)";
  return "";
}

class Win32WritingFolder final : public WritingFolder {
 public:
  // Takes over a handle that must be valid. The real path is found once, here, and is the base
  // Followed compares with for each name made in this folder.
  Win32WritingFolder(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)), final_(FinalPath(handle)) {}
  ~Win32WritingFolder() override { CloseHandle(handle_); }

  std::string PathOf(const std::string& name) const override { return path_ + "\\" + name; }

  std::unique_ptr<WritingFile> Create(const std::string& name, std::string& error) override {
    // An existing name is opened as it is (a reparse point itself, never what
    // it names) and emptied only once it is known to be a plain file here; a
    // missing one is made new, which a dangling link makes fail.
    const std::wstring path = FilePath(PathOf(name));
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    // Only a missing name leads to a new file. Other failures, such as denied access, keep their
    // code for the Reason() below.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
      if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        error = "it is a link to nothing, which is not followed";
        return nullptr;
      }
    }
    if (handle == INVALID_HANDLE_VALUE) {
      error = Reason();
      return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) error = "not a regular file";
    else error = Followed(handle, final_, name);
    // The file pointer still stands at 0, so this empties the file. It runs only after the checks,
    // so that a refused file keeps its content.
    if (error.empty() && !SetEndOfFile(handle)) error = Reason();
    if (!error.empty()) {
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<Win32WritingFile>(handle);
  }

  // A failure is not reported. The file's WritingFile must be closed first: it was opened without
  // sharing for deletion, so the name cannot be deleted while it is open.
  void Remove(const std::string& name) override { DeleteFileW(FilePath(PathOf(name)).c_str()); }

  std::unique_ptr<WritingFolder> Subfolder(const std::string& name, std::string& error) override {
    const std::string path = PathOf(name);
    // A name that already exists is no failure here; what it is gets checked after it is opened.
    if (!CreateDirectoryW(FilePath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = "cannot make " + path + ": " + Reason();
      return nullptr;
    }
    // Opening the reparse point itself lets Followed see a link or junction as such, instead of
    // the folder it points to.
    HANDLE handle = OpenFolder(FilePath(path), FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
      error = "refusing to write into " + path + ": " + Reason();
      return nullptr;
    }
    const std::string why = Followed(handle, final_, name);
    if (!why.empty()) {
      CloseHandle(handle);
      error = "refusing to write into " + path + ": " + why;
      return nullptr;
    }
    return std::make_unique<Win32WritingFolder>(handle, path);
  }

 private:
  HANDLE handle_;
  std::string path_;
  std::wstring final_;  // where the folder really is
};

}  // namespace

// Changes an existing file and never makes one. The old content is overwritten directly, so a
// failure midway leaves a mix of new and old bytes.
bool OverwriteInPlace(const std::string& path, const std::string& bytes, std::string& error) {
  // The link itself is opened, and then refused: it is no regular file.
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    CloseHandle(handle);
    error = "not a regular file";
    return false;
  }
  // The end is set after writing, which cuts off what is left of a longer old file: 4 bytes over
  // 10 leave a file of 4. The flush comes last, so that true means the system was told to put the
  // data on disk.
  const bool written = WriteAll(handle, bytes.data(), bytes.size()) && SetEndOfFile(handle) && FlushFileBuffers(handle);
  if (!written) error = Reason();
  CloseHandle(handle);
  return written;
}

// Missing parent folders are made too, and a folder already there is no error. The handle then
// belongs to the returned object.
std::unique_ptr<WritingFolder> OpenWritingFolder(const std::string& path, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(Utf8ToWide(path)), made);
  if (made) {
    error = "cannot make " + path + ": " + made.message();
    return nullptr;
  }
  // The folder given is followed as named; what is made in it never is.
  HANDLE handle = OpenFolder(FilePath(path), 0);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot open the folder " + path + ": " + Reason();
    return nullptr;
  }
  return std::make_unique<Win32WritingFolder>(handle, path);
}

// Other programs may keep the file open for writing meanwhile. On failure `content` may hold the
// part read so far, so it counts only when the result is true.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return false;
  }
  // Checked before the first read, which on a pipe could wait for data that never comes.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    error = "not a regular file (a pipe or a device)";
    return false;
  }
  content.clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      error = Reason();
      CloseHandle(handle);
      return false;
    }
    if (got == 0) break;
    // Tested before appending, so `content` never grows past the limit; a file of exactly `limit`
    // bytes is still accepted.
    if (content.size() + got > limit) {
      error = "larger than " + SizeText(limit);
      CloseHandle(handle);
      return false;
    }
    content.append(buffer, got);
  }
  CloseHandle(handle);
  return true;
}

namespace {

class SharedReader final : public RawFile {
 public:
  explicit SharedReader(HANDLE handle) : handle_(handle) {}
  ~SharedReader() override { CloseHandle(handle_); }
  bool Size(std::uint64_t& size, std::string& error) override {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_, &value)) return error = Reason(), false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }
  // May deliver less than `count`, at most 1 GiB in one call, so the caller repeats it; success
  // with `got` at 0 is the end of the file.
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

// Unlike ReadWholeFile, this also shares deletion, so others can rename or delete the file while
// it is being read.
std::unique_ptr<RawFile> OpenSharedForReading(const std::string& path, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return nullptr;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    error = "not a regular file (a pipe or a device)";
    return nullptr;
  }
  return std::make_unique<SharedReader>(handle);
}

namespace {

// A name Windows takes for a device in any folder, with any extension
// (NUL, CON, COM1, LPT3.txt, "nul  "): no file is read or written there.
bool IsDeviceName(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/:");
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // The extension goes first and the trailing spaces after it, so that "nul .txt" is caught too.
  // "C:\x\Lpt3.txt" becomes "Lpt3.txt", "Lpt3" and then "LPT3", a device.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$")
    return true;
  // Exactly one digit from 1 to 9 may follow, so "COM10" and "COM0" are taken for ordinary names.
  return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) && name[3] >= '1' &&
         name[3] <= '9';
}

}  // namespace

bool IsSpecialFile(const std::string& path) {
  const std::wstring name = FilePath(path);
  // Devices and pipes by name (\\.\, NUL, CON) are no regular files either.
  if (name.compare(0, 4, L"\\\\.\\") == 0 || IsDeviceName(path)) return true;
  // A folder counts as special. A name whose attributes cannot be read, a missing one among them,
  // does not.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A forecast made without opening or creating anything: the write itself can still fail, for
// instance on access rights that the attributes do not show.
bool CanWriteFile(const std::string& path, std::string& error) {
  const DWORD attributes = GetFileAttributesW(FilePath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
    error = "the file is read-only";
    return false;
  }
  const DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    error = Reason();
    return false;
  }
  const std::size_t slash = path.find_last_of("\\/");
  // The comparison adds 1 for a file in a drive's root, to keep the backslash: "C:\a.bin" gives
  // "C:\", since "C:" alone would mean the current folder of that drive. "D:\out\a.bin" gives
  // "D:\out", and a bare name gives ".".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + (slash == 2 && path[1] == ':'));
  const DWORD folderAttributes = GetFileAttributesW(FilePath(folder).c_str());
  if (folderAttributes != INVALID_FILE_ATTRIBUTES && (folderAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  error = "its folder " + folder + " is missing";
  return false;
}

bool PathExists(const std::string& path) {
  if (GetFileAttributesW(FilePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  // Only the two "not found" codes mean absent. After another failure, such as denied access, the
  // path is reported as existing.
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

}  // namespace platform
