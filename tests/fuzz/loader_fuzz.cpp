// Feeds arbitrary bytes to the package loader as the content of a package file.
#include <cstddef>
#include <cstdint>

#include "memory_file.h"
#include "package/loader.h"
#include "recording_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UpdateJob job;
  RecordingView view;
  std::vector<std::uint8_t> bytes(data, data + size);
  LoadResult result = LoadPackage(job, "fuzz.tvf", view, OpenerOf(bytes));
  if (result.Ok()) {
    // A loaded package holds exactly what its blocks said.
    for (const ComponentSlot& slot : job.slots) {
      if ((slot.length == 0) != (slot.data == nullptr)) __builtin_trap();
      if (slot.length != 0) (void)ByteSum(slot.data.get(), slot.length);
    }
    if (!view.updateEnabled || job.phase != UpdatePhase::Ready) __builtin_trap();
  } else if (view.updateEnabled) {
    __builtin_trap();
  }
  return 0;
}
