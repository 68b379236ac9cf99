#include "platform/dialogs/file_dialog.h"

#include <commdlg.h>

#include <cstring>
#include <string>

bool ChooseFileToOpen(HWND owner, const char* filterLabel, const char* filterPattern, const char* initialName,
                      char* path, std::size_t pathSize) {
  std::string filter = std::string(filterLabel) + '\0' + filterPattern + '\0' + '\0';
  std::strncpy(path, initialName, pathSize - 1);
  path[pathSize - 1] = '\0';
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path;
  ofn.nMaxFile = static_cast<DWORD>(pathSize);
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  return GetOpenFileNameA(&ofn) != FALSE;
}
