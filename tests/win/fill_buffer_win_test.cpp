// Loading a large package raises the working set for each block's fill only:
// whatever the load's end, the working set is as before once it is over.
#include "platform/memory.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "memory_file.h"
#include "package/captured_view.h"
#include "package/format.h"
#include "package/loader.h"
#include "packages.h"

namespace {

struct WorkingSet {
  SIZE_T minimum = 0, maximum = 0;
  std::size_t raise = 0;  // what the fills hold of it
  bool operator==(const WorkingSet& o) const { return minimum == o.minimum && maximum == o.maximum && raise == o.raise; }
};

WorkingSet Now() {
  WorkingSet w;
  GetProcessWorkingSetSize(GetCurrentProcess(), &w.minimum, &w.maximum);
  w.raise = platform::WorkingSetRaise();
  return w;
}

TEST(FillBufferTest, EveryLoadLeavesTheWorkingSetAsBefore) {
  PackageContents contents = SamplePackage();
  contents.software = Pattern(3u << 20);  // large enough to be made resident for its fill
  contents.fpga = Pattern(3u << 20, 11);
  const std::vector<std::uint8_t> bytes = Bytes(contents);
  const std::size_t software = PackageFormat::kHeaderSize + PackageFormat::kBlockHeaderSize;
  const std::size_t fpga = software + contents.software.size() + PackageFormat::kBlockHeaderSize;
  std::vector<std::uint8_t> damaged = bytes;
  damaged[fpga + 5] ^= 1;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t failAt;  // reads fail with a file-system error from here on
    LoadResult::Kind kind;
  } cases[] = {
      {"a read error mid-way through the software image", bytes, software + (1u << 20), LoadResult::Kind::ReadError},
      {"a read error mid-way through the FPGA image", bytes, fpga + (2u << 20), LoadResult::Kind::ReadError},
      {"a checksum error after the whole FPGA image", damaged, bytes.size() + 1, LoadResult::Kind::Failed},
      {"a good load, the package kept", bytes, bytes.size() + 1, LoadResult::Kind::Loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateJob job;
    CapturedView view;
    const WorkingSet before = Now();
    const LoadResult result = LoadPackage(job, "large.tvf", view, OpenerOf(c.bytes, c.failAt));
    EXPECT_EQ(result.kind, c.kind) << result.Text();
    const WorkingSet after = Now();
    EXPECT_TRUE(after == before) << "the working set was " << before.minimum << "-" << before.maximum << " (" << before.raise
                                 << " for fills) and is " << after.minimum << "-" << after.maximum << " (" << after.raise << ")";
  }
}

}  // namespace
