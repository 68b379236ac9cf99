// Standard output as the command-line tools use it: whether it is a terminal
// that can redraw lines in place and how large it is, and writes that say
// when they fail instead of ending the process.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace platform
