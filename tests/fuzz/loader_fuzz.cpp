// Feeds arbitrary bytes to the package loader as the content of a package
// file, both ways, each hashing in its one pass: the load that fills the
// slots and the check that streams through one buffer. They must agree on
// everything (verdict, message, captions, marks, what the slots hold, the
// bytes seen and their digest), and a package that passed must have been
// hashed whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "memory_file.h"
#include "package/loader.h"
#include "package/seen_load.h"
#include "recording_view.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// What a result says; a loaded package says nothing.
std::string Said(const LoadResult& result) { return result.Text() != nullptr ? result.Text() : ""; }

bool SameView(const RecordingView& a, const RecordingView& b) {
  for (int i = 0; i < kSlotCount; ++i)
    if (a.marks[i] != b.marks[i]) return false;
  return a.path == b.path && a.version == b.version && a.date == b.date &&
         a.thirdMarkCaption == b.thirdMarkCaption && a.updateEnabled == b.updateEnabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const SharedFileOpener open = [&](const char*) { return std::make_shared<MemoryFile>(bytes); };

  UpdateJob job;
  RecordingView view;
  SeenPackage seen;
  const LoadResult result = LoadPackageSeen(job, "fuzz.tvf", view, open, seen, nullptr);
  RecordingView checkedView;
  SeenPackage checkedSeen;
  PackageSummary summary;
  const LoadResult checked = CheckPackageSeen("fuzz.tvf", checkedView, open, checkedSeen, summary, nullptr);

  Expect(checked.kind == result.kind && Said(checked) == Said(result));
  Expect(SameView(checkedView, view));
  Expect(summary == SummaryOf(job));
  Expect(checkedSeen.bytes == seen.bytes && checkedSeen.digest == seen.digest &&
         std::memcmp(checkedSeen.header, seen.header, sizeof seen.header) == 0);

  if (result.Ok()) {
    // A loaded package holds exactly what its blocks said, and its digest is the whole file's.
    for (const ComponentSlot& slot : job.slots) {
      Expect((slot.length == 0) == (slot.data == nullptr));
      if (slot.length != 0) Expect(ByteSum(slot.data.get(), slot.length) == slot.checksum);
    }
    Expect(view.updateEnabled && job.phase == UpdatePhase::Ready);
    platform::Sha256 whole;
    whole.Update(bytes.data(), bytes.size());
    Expect(seen.bytes == bytes.size() && seen.digest == whole.Finish());
  } else {
    Expect(!view.updateEnabled);
    for (const ComponentSlot& slot : job.slots) Expect(slot.IsEmpty());
  }
  return 0;
}
