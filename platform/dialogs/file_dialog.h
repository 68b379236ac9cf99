// The platform's open-file chooser.
#pragma once

#include <windows.h>

#include <cstddef>

// Shows the chooser with one filter (label, pattern) and the initial file
// name; the chosen file need not exist. True with the full path in UTF-8
// (any name, up to the chooser's 511 characters) when the user confirmed;
// false when cancelled or the path does not fit `pathSize` bytes.
bool ChooseFileToOpen(HWND owner, const char* filterLabel, const char* filterPattern, const char* initialName,
                      char* path, std::size_t pathSize);
