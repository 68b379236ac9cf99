#include "platform/interrupt.h"

#include <windows.h>

namespace platform {
namespace {
std::atomic<bool>* g_flag = nullptr;
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (g_flag == nullptr) return FALSE;
  *g_flag = true;
  // The process ends when this returns from a close: time for the summary.
  if (event == CTRL_CLOSE_EVENT) Sleep(4000);
  return TRUE;
}
}  // namespace

void RaiseOnInterrupt(std::atomic<bool>& flag) {
  g_flag = &flag;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace platform
