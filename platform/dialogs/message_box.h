// Message boxes with an OK button, captioned with the application's name.
#pragma once

#include <windows.h>

#include <string>

// The executable's file name without its extension, in UTF-8.
std::string ApplicationName();

// A window's text from UTF-8 (a path in any language).
void SetWindowTextUtf8(HWND window, const char* text);
// Shows `bytes` as the ANSI code page shows them, one character a byte (a
// package's version text, exactly as it is stored).
void SetWindowTextAnsiBytes(HWND window, const char* bytes);
// A string resource, in UTF-8; empty when there is none.
std::string LoadStringUtf8(HINSTANCE instance, UINT id);

// Shows `text` (UTF-8) with an OK button and `icon` (MB_ICONEXCLAMATION, MB_ICONINFORMATION
// or MB_ICONSTOP), owned by `owner`; returns when the user closes it.
void ShowMessageBox(HWND owner, const char* text, UINT icon);
