// Text at the edges of the portable code, which carries it as UTF-8: the
// programs' arguments, and the bytes a package's version is shown as.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments (without its name) in UTF-8. On Windows they are
// read from the wide command line, so that no name becomes "?".
std::vector<std::string> Arguments(int argc, char** argv);

// The bytes that the window shows as the characters of `utf8`: its ANSI code
// page on Windows, Windows-1252 (the Western one) elsewhere. False when a
// character has no byte there, or `utf8` is not UTF-8.
bool ToWindowText(const std::string& utf8, std::string& bytes);

}  // namespace platform
