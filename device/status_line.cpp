#include "device/status_line.h"

#include <cstring>
#include <mutex>

namespace StatusLine {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
char g_text[kStatusLineSize] = {};
std::function<void(const char*)> g_observer;

}  // namespace

void Write(const char* text) {
  std::lock_guard<std::mutex> hold(Lock());
  std::strncpy(g_text, text, kStatusLineSize - 1);
  g_text[kStatusLineSize - 1] = '\0';
  if (g_observer) g_observer(g_text);
}

void Read(char (&out)[kStatusLineSize]) {
  std::lock_guard<std::mutex> hold(Lock());
  std::memcpy(out, g_text, kStatusLineSize);
}

void SetObserverForTests(std::function<void(const char*)> observer) {
  std::lock_guard<std::mutex> hold(Lock());
  g_observer = std::move(observer);
}

}  // namespace StatusLine
