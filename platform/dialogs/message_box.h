// Message boxes with an OK button, captioned with the application's name.
#pragma once

#include <windows.h>

#include <string>

// The executable's file name without its extension.
std::string ApplicationName();

// Shows `text` with an OK button and `icon` (MB_ICONEXCLAMATION, MB_ICONINFORMATION
// or MB_ICONSTOP), owned by `owner`; returns when the user closes it.
void ShowMessageBox(HWND owner, const char* text, UINT icon);
