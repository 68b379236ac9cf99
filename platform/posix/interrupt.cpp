#include "platform/interrupt.h"

#include <csignal>

namespace platform {
namespace {
std::atomic<bool>* g_flag = nullptr;
extern "C" void OnSignal(int) {
  if (g_flag != nullptr) *g_flag = true;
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

}  // namespace platform
