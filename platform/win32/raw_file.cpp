#include "platform/raw_file.h"

#include <windows.h>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// ReadFile takes a 32-bit count; larger reads loop.
constexpr std::size_t kMaxReadPerCall = 1u << 30;

class Win32RawFile final : public RawFile {
 public:
  explicit Win32RawFile(HANDLE handle) : handle_(handle) {}
  ~Win32RawFile() override { CloseHandle(handle_); }

  bool Size(std::uint64_t& size, std::string& error) override {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle_, &value)) {
      error = SystemErrorText(GetLastError());
      return false;
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    got = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (got < count) {
      std::size_t ask = count - got;
      if (ask > kMaxReadPerCall) ask = kMaxReadPerCall;
      DWORD n = 0;
      if (!ReadFile(handle_, out + got, static_cast<DWORD>(ask), &n, nullptr)) {
        error = SystemErrorText(GetLastError());
        return false;
      }
      if (n == 0) break;  // end of file
      got += n;
    }
    return true;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<RawFile> OpenRawFileForReading(const char* path) {
  std::string ignored;
  return OpenRawFileForReading(path, ignored);
}

std::unique_ptr<RawFile> OpenRawFileForReading(const char* path, std::string& reason, FileSharing sharing) {
  // Share mode 0: no other program may open the file while we read it;
  // readers only: others may read it, nobody may write it.
  const DWORD share = sharing == FileSharing::Readers ? FILE_SHARE_READ : 0;
  HANDLE handle = CreateFileW(FilePath(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = SystemErrorText(GetLastError());
    return nullptr;
  }
  // Only files on a disk are packages: a pipe or a device could block a read for ever.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    reason = "not a file on a disk";
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32RawFile>(handle);
}

}  // namespace platform
