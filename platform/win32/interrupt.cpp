#include "platform/interrupt.h"

#include <windows.h>

namespace platform {
namespace {

std::atomic<bool>* g_flag = nullptr;
void (*g_action)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (g_flag == nullptr) return FALSE;
  *g_flag = true;
  // The process ends when this returns from a close: time for the summary.
  if (event == CTRL_CLOSE_EVENT) Sleep(4000);
  return TRUE;
}

// Every event: the C library's SIGINT sees Ctrl+C alone, and the default
// handler ends the process on the others, leaving what it was writing.
BOOL WINAPI RunOnConsoleEvent(DWORD) {
  if (g_action == nullptr) return FALSE;
  g_action();
  return TRUE;
}

}  // namespace

void RaiseOnInterrupt(std::atomic<bool>& flag) {
  g_flag = &flag;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RunOnInterrupt(void (*action)()) {
  g_action = action;
  SetConsoleCtrlHandler(RunOnConsoleEvent, TRUE);
}

}  // namespace platform
