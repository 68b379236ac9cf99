/*
 * Connects the program to the Windows standard handles: it measures the console, writes output and
 * reads input. The handles are looked up anew on each call and not closed here, so the state
 * shared between calls, such as the file position, lives in the system. One console test decides
 * whether output is converted to UTF-16 or passed on as raw bytes. Failures come back as false
 * with a text in `error`.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32/error_text.h"
#include "platform/win32/wide.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace platform {
namespace {

// Zero means "no usable value", so callers can test the result directly. The whole text must be a
// number from 1 to 99999: "120" gives 120, while "80x", "-5" and "100000" give 0.
int FromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

// GetConsoleMode fails on files and pipes, which is what tells them from a console.
bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

TerminalInfo StandardOutputTerminal() {
  TerminalInfo info;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  info.terminal = IsConsole(out);
  if (!info.terminal) return info;
  DWORD mode = 0;
  GetConsoleMode(out, &mode);
  // Consoles since Windows 10 take the cursor codes once asked to.
  info.canMoveCursor = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                       SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (GetConsoleScreenBufferInfo(out, &buffer)) {
    // The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
    info.columns = buffer.srWindow.Right - buffer.srWindow.Left + 1;
    info.rows = buffer.srWindow.Bottom - buffer.srWindow.Top + 1;
  }
  // Runs after the measurement so that a valid variable wins, each one on its own.
  if (const int columns = FromEnvironment("COLUMNS")) info.columns = columns;
  if (const int rows = FromEnvironment("LINES")) info.rows = rows;
  return info;
}

bool WriteStandardOutput(const char* data, std::size_t size, std::string& error) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    error = "standard output is closed";
    return false;
  }
  if (IsConsole(out)) {
    // A console shows UTF-8 only as UTF-16.
    const std::wstring wide = Utf8ToWide(std::string(data, size));
    DWORD written = 0;
    if (!WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      error = SystemErrorText(GetLastError());
      return false;
    }
    return true;
  }
  while (size > 0) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so larger data goes in steps of at most 1 GiB: 2.5 GiB takes at
    // least three calls.
    const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(out, data, ask, &written, nullptr)) {
      error = SystemErrorText(GetLastError());
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool OpenMissingStandardStreams() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out == nullptr || out == INVALID_HANDLE_VALUE;
}

}  // namespace platform

namespace platform {
namespace {

class StandardInputFile final : public RawFile {
 public:
  // Counts what is left from the current position, not the whole file: 100 bytes with 30 already
  // read give 70.
  bool Size(std::uint64_t& size, std::string& error) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    LARGE_INTEGER length{}, at{}, zero{};
    if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_DISK ||
        !GetFileSizeEx(in, &length) || !SetFilePointerEx(in, zero, &at, FILE_CURRENT)) {
      error = "standard input is not a file on a disk";
      return false;
    }
    size = length.QuadPart > at.QuadPart ? static_cast<std::uint64_t>(length.QuadPart - at.QuadPart) : 0;
    return true;
  }
  // Keeps reading until `count` bytes are in, since a pipe may deliver fewer per call. True with
  // `got` below `count` therefore means the input has ended.
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    got = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;  // closed: nothing to read
    auto* out = static_cast<unsigned char*>(buffer);
    while (got < count) {
      DWORD n = 0;
      const DWORD ask = count - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count - got);
      if (!ReadFile(in, out + got, ask, &n, nullptr)) {
        // A pipe whose writer has gone has ended.
        if (GetLastError() == ERROR_BROKEN_PIPE) break;
        error = SystemErrorText(GetLastError());
        return false;
      }
      if (n == 0) break;
      got += n;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RawFile> StandardInput() { return std::make_unique<StandardInputFile>(); }

bool StandardInputIsTerminal() { return IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }

}  // namespace platform
