#include "platform/files.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

std::string Reason() { return SystemErrorText(GetLastError()); }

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

class Win32AppendingFile final : public AppendingFile {
 public:
  explicit Win32AppendingFile(HANDLE handle) : handle_(handle) {}
  ~Win32AppendingFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  bool AppendWhole(const std::string& bytes, std::string& error) override {
    LARGE_INTEGER end{};
    const LARGE_INTEGER zero{};
    const bool disk = GetFileType(handle_) == FILE_TYPE_DISK;
    if (disk && !SetFilePointerEx(handle_, zero, &end, FILE_END)) {
      error = Reason();
      return false;
    }
    if (WriteAll(handle_, bytes.data(), bytes.size())) return true;
    error = Reason();
    // A line cut by a full disk is taken back.
    if (disk && SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN)) SetEndOfFile(handle_);
    return false;
  }

  bool Close(std::string& error) override {
    const bool flushed = FlushFileBuffers(handle_) != 0 || GetFileType(handle_) != FILE_TYPE_DISK;
    if (!flushed) error = Reason();
    const bool closed = CloseHandle(handle_) != 0;
    if (flushed && !closed) error = Reason();
    handle_ = INVALID_HANDLE_VALUE;
    return flushed && closed;
  }

 private:
  HANDLE handle_;
};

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
  bool Close(std::string& error) override {
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed) error = Reason();
    return closed;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return nullptr;
  }
  return std::make_unique<Win32AppendingFile>(handle);
}

std::unique_ptr<WritingFile> CreateWriting(const std::string& path, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return nullptr;
  }
  return std::make_unique<Win32WritingFile>(handle);
}

bool MakeDirectories(const std::string& path, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(Utf8ToWide(path)), made);
  if (!made) return true;
  error = made.message();
  return false;
}

void RemoveFile(const std::string& path) { DeleteFileW(FilePath(path).c_str()); }

bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error) {
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason();
    return false;
  }
  content.clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer of a pipe is done
      error = Reason();
      CloseHandle(handle);
      return false;
    }
    if (got == 0) break;
    if (content.size() + got > limit) {
      error = "larger than " + std::to_string(limit >> 20) + " MiB";
      CloseHandle(handle);
      return false;
    }
    content.append(buffer, got);
  }
  CloseHandle(handle);
  return true;
}

}  // namespace platform
