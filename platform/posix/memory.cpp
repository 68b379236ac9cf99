/*
 * Allocates large buffers so that filling them costs few page faults: from 2 MiB up they are
 * mapped directly, on huge pages where the kernel offers them, and otherwise with the pages
 * populated at once. Smaller ones come from the heap, and the shared pointer carries the matching
 * release for either kind.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace platform {
namespace {

constexpr std::size_t kHugePage = 2u << 20;

// Transparent huge pages on request ("madvise") or always; else the pages
// are populated by the mapping itself.
bool HugePagesOnRequest() {
  // Read once per process, so a later change of the setting goes unnoticed.
  static const bool available = [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (f == nullptr) return false;
    char text[128] = "";
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    // The kernel puts brackets around the mode in force, as in "always [madvise] never".
    return read && std::strstr(text, "[never]") == nullptr;
  }();
  return available;
}

}  // namespace

std::shared_ptr<std::uint8_t[]> AllocateFillBuffer(std::size_t size) {
  if (size < kHugePage) {
    std::uint8_t* small = new (std::nothrow) std::uint8_t[size];
    return small == nullptr ? nullptr : std::shared_ptr<std::uint8_t[]>(small);
  }
  // A 2 MiB-aligned mapping, rounded up to whole huge pages.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  const bool huge = HugePagesOnRequest();
  // One huge page extra leaves room to move the start up to a 2 MiB boundary: 3 MiB is rounded to
  // 4 and mapped as 6.
  const std::size_t mapped = rounded + (huge ? kHugePage : 0);
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (huge ? 0 : MAP_POPULATE), -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::uint8_t*>(base);
  if (huge) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base);
    // With a base 4 KiB past a boundary, `head` is 2 MiB less 4 KiB, and the tail cut off is 4
    // KiB. A base already aligned gives 0, and the whole extra page goes from the end.
    const std::size_t head = (kHugePage - address % kHugePage) % kHugePage;
    if (head != 0) ::munmap(base, head);
    if (kHugePage - head != 0) ::munmap(start + head + rounded, kHugePage - head);
    start += head;
    ::madvise(start, rounded, MADV_HUGEPAGE);
  }
  // munmap needs the length, so the deleter keeps `rounded`, which is what remains after the
  // trimming.
  return std::shared_ptr<std::uint8_t[]>(start, [rounded](std::uint8_t* p) { ::munmap(p, rounded); });
}

void FillDone(std::uint8_t*, std::size_t) {}

std::size_t WorkingSetRaise() { return 0; }

}  // namespace platform
