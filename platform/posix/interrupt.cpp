#include "platform/interrupt.h"

#include <csignal>

namespace platform {
namespace {
std::atomic<bool>* g_flag = nullptr;
void (*g_action)() = nullptr;
extern "C" void OnSignal(int) {
  if (g_flag != nullptr) *g_flag = true;
}
extern "C" void OnSignalRun(int) {
  if (g_action != nullptr) g_action();
}
}  // namespace

void RaiseOnInterrupt(std::atomic<bool>& flag) {
  g_flag = &flag;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Calls under way go on (a connect cut by EINTR would otherwise fail a
  // healthy device); every wait watches the flag within a tenth of a second.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void RunOnInterrupt(void (*action)()) {
  g_action = action;
  struct sigaction run {};
  run.sa_handler = OnSignalRun;
  sigemptyset(&run.sa_mask);
  // One interrupt's action at a time: a second signal waits for the first's end.
  sigaddset(&run.sa_mask, SIGINT);
  sigaddset(&run.sa_mask, SIGTERM);
  sigaddset(&run.sa_mask, SIGHUP);
  sigaction(SIGINT, &run, nullptr);
  sigaction(SIGTERM, &run, nullptr);
  sigaction(SIGHUP, &run, nullptr);
}

}  // namespace platform
