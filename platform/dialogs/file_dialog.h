// The platform's open-file chooser.
#pragma once

#include <windows.h>

#include <cstddef>

// Shows the chooser with one filter (label, pattern) and the initial file
// name; the chosen file need not exist. True with the full path when the
// user confirmed; false when cancelled.
bool ChooseFileToOpen(HWND owner, const char* filterLabel, const char* filterPattern, const char* initialName,
                      char* path, std::size_t pathSize);
