// Feeds arbitrary bytes to the run record's reader as a record (lines whole
// and cut, read in parts whose size the first byte picks) and each line on
// its own; what it keeps must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t part = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  update::record::Memory memory;
  std::size_t at = 0;
  std::string error;
  update::record::ReadRecord(
      [&](char* buffer, std::size_t room, std::size_t& got, std::string&) {
        got = std::min({room, part, text.size() - at});
        text.copy(buffer, got, at);
        at += got;
        return true;
      },
      memory, error, 4096);
  if (memory.skippedLines > memory.lines) std::abort();
  for (const auto& device : memory.devices) {
    const update::record::DeviceMemory& d = device.second;
    if (d.failures > d.attempts) std::abort();
    if (d.successPackage != nullptr && d.successTime.empty()) std::abort();
  }
  update::record::Memory alone;
  update::record::TakeLine(text.data(), text.size(), alone);
  return 0;
}
