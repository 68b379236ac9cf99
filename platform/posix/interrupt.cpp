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
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace platform
