#include "platform/memory.h"

#include <windows.h>

#include <new>

namespace platform {
namespace {

constexpr std::size_t kLargeBuffer = 2u << 20;

// What the working set was raised by for the buffer being filled (one load
// at a time): given back by FillDone.
std::size_t g_raisedFor = 0;

}  // namespace

std::shared_ptr<std::uint8_t[]> AllocateFillBuffer(std::size_t size) {
  if (size < kLargeBuffer) {
    std::uint8_t* small = new (std::nothrow) std::uint8_t[size];
    return small == nullptr ? nullptr : std::shared_ptr<std::uint8_t[]>(small);
  }
  void* base = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base == nullptr) return nullptr;
  // Made resident in one call for the fill (the working set grows to hold it);
  // FillDone lets the lock go again. Without the lock the pages still work.
  SIZE_T minimum = 0, maximum = 0;
  HANDLE process = GetCurrentProcess();
  if (GetProcessWorkingSetSize(process, &minimum, &maximum) &&
      SetProcessWorkingSetSize(process, minimum + size, maximum + size))
    g_raisedFor = size;
  VirtualLock(base, size);
  return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(base),
                                         [](std::uint8_t* p) { VirtualFree(p, 0, MEM_RELEASE); });
}

void FillDone(std::uint8_t* buffer, std::size_t size) {
  if (size < kLargeBuffer) return;
  VirtualUnlock(buffer, size);
  // The working set goes back to what it was, so that loads one after
  // another do not raise it without end.
  SIZE_T minimum = 0, maximum = 0;
  HANDLE process = GetCurrentProcess();
  if (g_raisedFor == size && GetProcessWorkingSetSize(process, &minimum, &maximum) && minimum > size)
    SetProcessWorkingSetSize(process, minimum - size, maximum - size);
  g_raisedFor = 0;
}

}  // namespace platform
