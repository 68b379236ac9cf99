#include "platform/memory.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kLargeBuffer = 2u << 20;

// The buffers whose fill raised the working set, each by its size: given
// back by FillDone, or when the buffer goes if a fill ended without it (a
// read error mid-component), so that no load keeps the raise for good.
struct Raise {
  const std::uint8_t* buffer;
  std::size_t size;
};
std::mutex g_raisesLock;
std::vector<Raise> g_raises;

void GiveBackRaise(const std::uint8_t* buffer) {
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(g_raisesLock);
    auto it = std::find_if(g_raises.begin(), g_raises.end(), [buffer](const Raise& r) { return r.buffer == buffer; });
    if (it == g_raises.end()) return;
    size = it->size;
    g_raises.erase(it);
  }
  // The working set goes back to what it was, so that loads one after
  // another do not raise it without end.
  SIZE_T minimum = 0, maximum = 0;
  HANDLE process = GetCurrentProcess();
  if (GetProcessWorkingSetSize(process, &minimum, &maximum) && minimum > size && maximum > size)
    SetProcessWorkingSetSize(process, minimum - size, maximum - size);
}

}  // namespace

std::shared_ptr<std::uint8_t[]> AllocateFillBuffer(std::size_t size) {
  if (size < kLargeBuffer) {
    std::uint8_t* small = new (std::nothrow) std::uint8_t[size];
    return small == nullptr ? nullptr : std::shared_ptr<std::uint8_t[]>(small);
  }
  auto* base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base == nullptr) return nullptr;
  std::shared_ptr<std::uint8_t[]> buffer(base, [](std::uint8_t* p) {
    GiveBackRaise(p);
    VirtualFree(p, 0, MEM_RELEASE);
  });
  // Made resident in one call for the fill (the working set grows to hold it);
  // FillDone lets the lock go again. Without the lock the pages still work.
  SIZE_T minimum = 0, maximum = 0;
  HANDLE process = GetCurrentProcess();
  if (GetProcessWorkingSetSize(process, &minimum, &maximum) &&
      SetProcessWorkingSetSize(process, minimum + size, maximum + size)) {
    std::lock_guard<std::mutex> lock(g_raisesLock);
    g_raises.push_back(Raise{base, size});
  }
  VirtualLock(base, size);
  return buffer;
}

void FillDone(std::uint8_t* buffer, std::size_t size) {
  if (size < kLargeBuffer) return;
  VirtualUnlock(buffer, size);
  GiveBackRaise(buffer);
}

std::size_t WorkingSetRaise() {
  std::lock_guard<std::mutex> lock(g_raisesLock);
  std::size_t total = 0;
  for (const Raise& r : g_raises) total += r.size;
  return total;
}

}  // namespace platform
