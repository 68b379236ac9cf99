#include "platform/output_file.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

wchar_t g_pending[32768];
std::atomic<bool> g_havePending{false};

class Win32OutputFile final : public OutputFile {
 public:
  Win32OutputFile(HANDLE handle, std::wstring temporary, std::string target)
      : handle_(handle), temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~Win32OutputFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!committed_) {
      // Gone before the handler forgets it, so that no interrupt between leaves it.
      DeleteFileW(temporary_.c_str());
      g_havePending = false;
    }
  }

  bool Write(const void* data, std::size_t size, std::string& error) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteFile(handle_, bytes, ask, &written, nullptr) || written == 0) return Failed("cannot write ", error);
      bytes += written;
      size -= written;
    }
    return true;
  }

  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) override {
    LARGE_INTEGER at, back;
    at.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_, zero, &back, FILE_CURRENT) || !SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN))
      return Failed("cannot write ", error);
    if (!Write(data, size, error)) return false;
    if (!SetFilePointerEx(handle_, back, nullptr, FILE_BEGIN)) return Failed("cannot write ", error);
    return true;
  }

  bool Commit(std::string& error) override {
    const bool flushed = FlushFileBuffers(handle_) != FALSE;
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!flushed) return Failed("cannot write ", error);
    if (!MoveFileExW(temporary_.c_str(), FilePath(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Failed("cannot replace ", error);
    committed_ = true;
    g_havePending = false;
    return true;
  }

 private:
  bool Failed(const char* what, std::string& error) {
    error = what + target_ + ": " + SystemErrorText(GetLastError());
    return false;
  }
  HANDLE handle_;
  std::wstring temporary_;
  std::string target_;
  bool committed_ = false;
};

}  // namespace

std::unique_ptr<OutputFile> CreateReplacing(const std::string& target, std::string& error) {
  // CREATE_NEW never opens a name already there (a planted link among them);
  // the name is tried again until one is free.
  DWORD openError = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%lu-%lu-%u.partial", GetCurrentProcessId(), GetTickCount(), attempt);
    // Long enough with its suffix, the temporary name needs the long-path prefix itself.
    const std::wstring temporary = FilePath(target + suffix);
    // Named for the interrupt handler before it exists: the handler runs on a
    // thread of its own and may come while the file is being made.
    if (temporary.size() < 32768) {
      temporary.copy(g_pending, temporary.size());
      g_pending[temporary.size()] = L'\0';
      g_havePending = true;
    }
    // FILE_SHARE_DELETE: the handler's DeleteFileW must work while this handle is open.
    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<Win32OutputFile>(handle, temporary, target);
    openError = GetLastError();
    g_havePending = false;
    if (openError != ERROR_FILE_EXISTS && openError != ERROR_ALREADY_EXISTS) break;
  }
  error = "cannot write " + target + ": " + SystemErrorText(openError);
  return nullptr;
}

void RemoveUncommittedOutputs() {
  if (g_havePending) DeleteFileW(g_pending);
}

}  // namespace platform
