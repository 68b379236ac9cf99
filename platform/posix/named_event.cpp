/*
 * Keeps one shared event per name in a process-wide registry, so that threads opening the same
 * name signal and wait on one flag. Each handle must be closed once, after its last use; the last
 * close frees the name, and a later open starts non-signalled.
 */
#include "platform/named_event.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct Event {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
  // Guarded by the registry's lock, not the event's own.
  int handles = 0;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Event>> events;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

struct Handle {
  std::string name;
  std::shared_ptr<Event> event;
};

}  // namespace

EventHandle OpenNamedEvent(const char* name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::shared_ptr<Event>& event = registry.events[name];
  if (!event) event = std::make_shared<Event>();
  ++event->handles;
  return new Handle{name, event};
}

void SignalNamedEvent(EventHandle handle) {
  Event& event = *static_cast<Handle*>(handle)->event;
  std::lock_guard<std::mutex> hold(event.lock);
  event.signalled = true;
  event.changed.notify_one();
}

WaitResult WaitNamedEvent(EventHandle handle, unsigned timeoutMs) {
  if (handle == nullptr) return WaitResult::Failed;
  Event& event = *static_cast<Handle*>(handle)->event;
  std::unique_lock<std::mutex> hold(event.lock);
  // The flag is tested before any waiting, so a signal sent earlier is not lost and a timeout of 0
  // only polls.
  if (!event.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return event.signalled; }))
    return WaitResult::TimedOut;
  event.signalled = false;  // auto-reset
  return WaitResult::Signalled;
}

void CloseNamedEvent(EventHandle handle) {
  auto* h = static_cast<Handle*>(handle);
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    // Counted and erased under one lock, so no open can join an event being dropped.
    if (--h->event->handles == 0) registry.events.erase(h->name);
  }
  delete h;
}

}  // namespace platform
