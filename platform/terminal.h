// The standard streams as the command-line tools use them: whether standard
// output is a terminal that can redraw lines in place and how large it is,
// writes that say when they fail instead of ending the process, and standard
// input read as a file given as "-".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/raw_file.h"

namespace platform {

struct TerminalInfo {
  bool terminal = false;       // standard output is a terminal (a console on Windows)
  bool canMoveCursor = false;  // it redraws in place (not TERM=dumb)
  int columns = 80;            // COLUMNS and LINES, when set, win over what the terminal says
  int rows = 24;
};

TerminalInfo StandardOutputTerminal();

// Writes all `size` bytes to standard output. False, with the system's
// reason, when the stream fails (a closed pipe, a full disk). Blocks while
// the reader does not read.
bool WriteStandardOutput(const char* data, std::size_t size, std::string& error);

// Opens the null device on every standard stream that is closed, so that no
// file opened later takes its place. True when standard output was closed.
bool OpenMissingStandardStreams();

// Standard input as a file to read to its end, from where it stands, in
// binary. Its size is known only when it is a regular file (what is left of
// it): a pipe's is not. The stream stays open when the object goes.
std::unique_ptr<RawFile> StandardInput();
// Whether standard input is a terminal (a console on Windows).
bool StandardInputIsTerminal();

// `stream` read to its end into memory, as a file whose size is known (a
// package from a pipe); null, with the reason, when a read fails or it holds
// more than `limit` bytes.
std::unique_ptr<RawFile> ReadIntoMemory(RawFile& stream, std::uint64_t limit, std::string& error);
// The same into `content`.
bool ReadToEnd(RawFile& stream, std::uint64_t limit, std::string& content, std::string& error);

}  // namespace platform
