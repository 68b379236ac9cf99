/*
 * Runs sample, damaged and cut-short packages through LoadPackage and CheckPackage and compares
 * what the two report. A test builds package bytes, spoils some of them if it needs to, and hands
 * them to a Loaded, which loads, checks, and compares before the test looks at the loading side. A
 * Loaded keeps its job and views between runs, so loading twice into one shows what a second
 * package does to the state the first one left. ByteSum, the checksum over a block's bytes, is
 * tested by itself against plain sums and at the point where 32 bits wrap.
 */
#include "package/loader.h"

#include <gtest/gtest.h>

#include <functional>

#include "memory_file.h"
#include "packages.h"
#include "recording_view.h"
#include "temp_dir.h"

namespace {

using namespace LoadMessage;

// Every load runs both ways, the loading one that fills the slots and the
// check that streams, from the same history; they must agree exactly (the
// result, every caption and mark, what the slots hold), and the tests judge
// the loading one.
struct Loaded {
  // Job, views and summary outlive a single Run, so a second load starts from what the first one
  // left. The results are replaced on each run.
  UpdateJob job;
  RecordingView view;
  LoadResult result;
  RecordingView checkedView;
  PackageSummary checked;
  LoadResult checkResult;

  // The opener is handed to both calls, so it must be able to give a file that reads from the
  // start each time. The two views are separate, otherwise the check could pass on captions the
  // load had set.
  void Run(const char* path, const RawFileOpener& open) {
    result = LoadPackage(job, path, view, open);
    checkResult = CheckPackage(path, checkedView, open, checked);
    ExpectBothWaysAgree();
  }
  void ExpectBothWaysAgree() const {
    EXPECT_EQ(checkResult.kind, result.kind);
    EXPECT_STREQ(checkResult.Text(), result.Text());
    EXPECT_EQ(checkedView.path, view.path);
    EXPECT_EQ(checkedView.version, view.version);
    EXPECT_EQ(checkedView.date, view.date);
    EXPECT_EQ(checkedView.thirdMarkCaption, view.thirdMarkCaption);
    EXPECT_EQ(checkedView.updateEnabled, view.updateEnabled);
    for (int i = 0; i < kSlotCount; ++i) EXPECT_EQ(checkedView.marks[i], view.marks[i]) << "mark " << i;
    // Reduces the filled slots to lengths, checksums, version string and phase, the same form
    // CheckPackage fills in, so that the two can be compared although the check keeps no blocks.
    const PackageSummary loaded = SummaryOf(job);
    EXPECT_EQ(checked.phase, loaded.phase);
    for (int i = 0; i < kSlotCount; ++i) {
      EXPECT_EQ(checked.lengths[i], loaded.lengths[i]) << "slot " << i;
      EXPECT_EQ(checked.checksums[i], loaded.checksums[i]) << "slot " << i;
    }
    // Copied into vectors so that all kVersionStringLength bytes are compared, including those
    // after a NUL, and a mismatch prints them.
    EXPECT_EQ(std::vector<std::uint8_t>(checked.versionString, checked.versionString + kVersionStringLength),
              std::vector<std::uint8_t>(loaded.versionString, loaded.versionString + kVersionStringLength));
    // The comparisons above name the field that differs; this one holds the summary's own equality
    // operator to the same answer.
    EXPECT_TRUE(checked == loaded);
  }
};

// For tests that need the platform's own open, on a file in a temporary directory, a missing file
// or a directory.
const RawFileOpener kRealFiles = [](const char* name) { return platform::OpenRawFileForReading(name); };

// The path is only a name here, since the opener supplies the bytes whatever it is asked for.
// Calling it again on the same Loaded tests a load after a load.
void LoadBytes(Loaded& into, const std::vector<std::uint8_t>& bytes, const char* path = "C:\\pkg\\update.tvf") {
  into.Run(path, OpenerOf(bytes));
}

// Takes exactly the slot's length, so a test that compares the result checks length and content
// together.
std::vector<std::uint8_t> SlotBytes(const ComponentSlot& slot) {
  return std::vector<std::uint8_t>(slot.data.get(), slot.data.get() + slot.length);
}

// What every failed load must leave behind, whatever stood there before. The version caption and
// the phase are left out because they depend on how far the load got; the tests check those
// themselves.
void ExpectNoPackage(const Loaded& l) {
  EXPECT_FALSE(l.view.updateEnabled);
  EXPECT_EQ(l.view.path, "");
  EXPECT_EQ(l.view.date, "Date:");
  for (int i = 0; i < kSlotCount; ++i) EXPECT_EQ(l.view.marks[i], StatusMark::Absent) << "mark " << i;
  EXPECT_EQ(l.job.payload.data, nullptr);
}

// The whole path on a real file: bytes on disk, captions in the view, blocks in the slots. The
// version text 1.2 takes a slot of its own, padded with zeros to 8 bytes.
TEST(LoadPackage, GoodPackageFillsSlotsCaptionsAndMarks) {
  TempDir dir;
  std::string path = dir.Write("update.tvf", Bytes(SamplePackage()));
  Loaded l;
  l.Run(path.c_str(), kRealFiles);

  ASSERT_TRUE(l.result.Ok()) << l.result.Text();
  EXPECT_EQ(l.view.path, path);
  EXPECT_EQ(l.view.version, "Version 1.2");
  EXPECT_EQ(l.view.date, "Date:2010/ 9/ 9 18: 5: 3");
  EXPECT_EQ(l.view.thirdMarkCaption, "Version");
  EXPECT_TRUE(l.view.updateEnabled);
  EXPECT_EQ(l.job.phase, UpdatePhase::Ready);
  EXPECT_EQ(SlotBytes(l.job.slots[kSoftwareSlot]), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(SlotBytes(l.job.slots[kFpgaSlot]), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(SlotBytes(l.job.slots[kVersionStringSlot]),
            (std::vector<std::uint8_t>{'1', '.', '2', 0, 0, 0, 0, 0}));
  for (int i = 0; i < kSlotCount; ++i) EXPECT_EQ(l.view.marks[i], StatusMark::Pending) << "mark " << i;
  // What the check that keeps no block says of the slots: 'a'+'b'+'c', 0x10+...+0x40, '1'+'.'+'2'.
  const std::uint32_t lengths[] = {3, 4, 8}, checksums[] = {294, 0xA0, 0x91};
  for (int i = 0; i < kSlotCount; ++i) {
    EXPECT_EQ(l.checked.lengths[i], lengths[i]) << "slot " << i;
    EXPECT_EQ(l.checked.checksums[i], checksums[i]) << "slot " << i;
  }
}

// One way to spoil a good package and what must be seen afterwards. The damage works on the
// finished bytes, so a case that changes the size must also correct the stored total length if it
// is to get past the size check.
struct FailureCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* message;
  std::int32_t phase;  // after a good package: only the marker check changes it
  const char* versionCaption;  // as far as the load got
};

// Makes the stored total length agree with the real size again. Without it a resized package would
// stop at kSizeError and never reach the blocks.
std::vector<std::uint8_t> WithTotalLengthFixed(std::vector<std::uint8_t> bytes) {
  PutBigEndian32(bytes, PackageOffset::kTotalLength, static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// The version caption shows where a load stopped: plain Version means before the version field was
// taken, Version 1.2 means after it, at the total length or in a block. Offsets from kBlock1
// follow the sample: 4 bytes of length, 4 of checksum and 3 of software data put the fpga length
// at 11. Writing 5 there asks for one byte more than the 4 that are left.
const FailureCase kFailureCases[] = {
    {"46 bytes are too small", [](auto& b) { b.resize(46); }, kTooSmall, UpdatePhase::Ready, "Version"},
    {"47 bytes that say 47 stop at block 1",
     [](auto& b) { b.resize(47); b = WithTotalLengthFixed(b); }, kReadError, UpdatePhase::Ready, "Version 1.2"},
    {"a block header cut short", [](auto& b) { b.resize(51); b = WithTotalLengthFixed(b); }, kReadError,
     UpdatePhase::Ready, "Version 1.2"},
    {"wrong kind magic", [](auto& b) { b[3] = 'X'; }, kKindError, UpdatePhase::Ready, "Version"},
    {"marker 0xFE", [](auto& b) { b[PackageOffset::kFormatMarker] = 0xFE; }, kFormatError, UpdatePhase::None,
     "Version"},
    {"wrong format tag", [](auto& b) { b[PackageOffset::kFormatTag + 6] = '1'; }, kFormatError,
     UpdatePhase::Ready, "Version"},
    {"total length one less", [](auto& b) { PutBigEndian32(b, PackageOffset::kTotalLength, b.size() - 1); },
     kSizeError, UpdatePhase::Ready, "Version 1.2"},
    {"total length one more", [](auto& b) { PutBigEndian32(b, PackageOffset::kTotalLength, b.size() + 1); },
     kSizeError, UpdatePhase::Ready, "Version 1.2"},
    {"software checksum off by one", [](auto& b) { b[PackageOffset::kBlock1 + 7] ^= 1; }, kChecksumError,
     UpdatePhase::Ready, "Version 1.2"},
    {"fpga data damaged", [](auto& b) { b.back() ^= 0x80; }, kChecksumError, UpdatePhase::Ready, "Version 1.2"},
    {"software length runs past the end",
     [](auto& b) { PutBigEndian32(b, PackageOffset::kBlock1, 0xFFFFFFF0u); }, kReadError, UpdatePhase::Ready,
     "Version 1.2"},
    {"fpga length one past the end", [](auto& b) { PutBigEndian32(b, PackageOffset::kBlock1 + 11, 5); },
     kReadError, UpdatePhase::Ready, "Version 1.2"},
};

// Each case gets a fresh Loaded, so no case sees another's leftovers, and the good load comes
// first so that there is something to undo.
TEST(LoadPackage, EachDamageFailsWithItsMessageAndLeavesNoPackage) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
    c.damage(bytes);
    Loaded l;
    // A good package first: the failed load must undo it.
    LoadBytes(l, Bytes(SamplePackage()));
    // Without this a broken sample package would make the checks below pass for the wrong reason,
    // as there would be nothing to clear.
    ASSERT_TRUE(l.result.Ok());
    LoadBytes(l, bytes);
    ASSERT_EQ(l.result.kind, LoadResult::Kind::Failed);
    EXPECT_STREQ(l.result.message, c.message);
    EXPECT_EQ(l.job.phase, c.phase);
    EXPECT_EQ(l.view.version, c.versionCaption);
    ExpectNoPackage(l);
  }
}

// A file cut after its size was taken (another program truncating it): it
// says its whole size, and its reads end early.
class CutFile final : public platform::RawFile {
 public:
  // Size reports the full length while the MemoryFile holds only the first cut bytes, so a check
  // of the size alone cannot notice the loss. The cut must not exceed the size of the bytes.
  CutFile(const std::vector<std::uint8_t>& bytes, std::size_t cut)
      : size_(bytes.size()), file_(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))) {}
  bool Size(std::uint64_t& size, std::string&) override {
    size = size_;
    return true;
  }
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    return file_.Read(buffer, count, got, error);
  }

 private:
  std::uint64_t size_;
  MemoryFile file_;
};

// The cuts fall inside one field after another, so each of those reads has to notice that it got
// fewer bytes than it asked for. The message is kReadError and not kSizeError, because the size
// the file states still matches the stored total.
TEST(LoadPackage, AFileCutWhileItIsReadIsAReadError) {
  const std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
  const struct {
    const char* where;
    std::size_t cut;
  } cases[] = {
      {"in the format tag", PackageOffset::kFormatMarker + 3},
      {"in the version", 25},
      {"in the date", PackageOffset::kDate + 7},
      {"in the total length", PackageOffset::kTotalLength + 2},
      {"in a block's length", PackageOffset::kBlock1 + 2},
      {"in a block's data", PackageOffset::kBlock1 + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Loaded l;
    // Makes a new file on each call, since the load and the check both open one and each must read
    // from the start.
    l.Run("x.tvf", [&](const char*) { return std::make_unique<CutFile>(bytes, c.cut); });
    ASSERT_EQ(l.result.kind, LoadResult::Kind::Failed);
    EXPECT_STREQ(l.result.message, kReadError);
    ExpectNoPackage(l);
  }
}

// Opening fails before any byte is read, so the version caption goes back to plain Version and the
// slots of the earlier good package are emptied.
TEST(LoadPackage, MissingFileFailsToOpenAndLeavesNoPackage) {
  TempDir dir;
  Loaded l;
  LoadBytes(l, Bytes(SamplePackage()));
  l.Run(dir.File("absent.tvf").c_str(), kRealFiles);
  ASSERT_EQ(l.result.kind, LoadResult::Kind::Failed);
  EXPECT_STREQ(l.result.message, kOpenError);
  EXPECT_EQ(l.view.version, "Version");
  ExpectNoPackage(l);
  for (const auto& slot : l.job.slots) EXPECT_TRUE(slot.IsEmpty());
}

// A directory exists but cannot be read as a package; it must give the same message as a missing
// file.
TEST(LoadPackage, DirectoryIsNoPackage) {
  TempDir dir;
  Loaded l;
  l.Run(dir.path().string().c_str(), kRealFiles);
  ASSERT_EQ(l.result.kind, LoadResult::Kind::Failed);
  EXPECT_STREQ(l.result.message, kOpenError);
}

// The phase follows the marker alone. The third load fails on its tag, yet its marker was good, so
// the phase returns to Ready while the update stays disabled: Ready by itself does not mean that a
// package is loaded.
TEST(LoadPackage, FormatMarkerSetsPhaseBothWays) {
  // A foreign marker drops a ready job to None; the next good marker makes it Ready again.
  std::vector<std::uint8_t> foreign = Bytes(SamplePackage());
  foreign[PackageOffset::kFormatMarker] = 0x00;
  Loaded l;
  LoadBytes(l, Bytes(SamplePackage()));
  LoadBytes(l, foreign);
  EXPECT_EQ(l.job.phase, UpdatePhase::None);
  std::vector<std::uint8_t> badTag = Bytes(SamplePackage());
  badTag[PackageOffset::kFormatTag] = 'X';
  LoadBytes(l, badTag);
  EXPECT_EQ(l.job.phase, UpdatePhase::Ready);
  EXPECT_FALSE(l.view.updateEnabled);
}

// Five bytes after the last block are accepted as long as the stored total counts them, and the
// fpga slot must not take them in.
TEST(LoadPackage, ByteTenAndTrailingBytesAreNeverExamined) {
  std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
  bytes[10] = 0xA5;
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  bytes = WithTotalLengthFixed(bytes);
  Loaded l;
  LoadBytes(l, bytes);
  ASSERT_TRUE(l.result.Ok());
  EXPECT_EQ(SlotBytes(l.job.slots[kFpgaSlot]), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40}));
}

// Empty blocks are valid and leave their slots empty with absent marks. The version string still
// fills its slot, which is enough to enable the update.
TEST(LoadPackage, TwoEmptyBlocksLeaveOnlyTheVersionPending) {
  PackageContents contents = SamplePackage();
  contents.software.clear();
  contents.fpga.clear();
  std::vector<std::uint8_t> bytes = Bytes(contents);
  // The two block headers take 8 bytes each, so 63 leaves 47 bytes ahead of the first block.
  ASSERT_EQ(bytes.size(), 63u);
  Loaded l;
  LoadBytes(l, bytes);
  ASSERT_TRUE(l.result.Ok());
  EXPECT_TRUE(l.job.slots[kSoftwareSlot].IsEmpty());
  EXPECT_TRUE(l.job.slots[kFpgaSlot].IsEmpty());
  EXPECT_EQ(l.view.marks[kSoftwareSlot], StatusMark::Absent);
  EXPECT_EQ(l.view.marks[kFpgaSlot], StatusMark::Absent);
  EXPECT_EQ(l.view.marks[kVersionStringSlot], StatusMark::Pending);
  EXPECT_TRUE(l.view.updateEnabled);
}

TEST(LoadPackage, EmptyBlockWithNonZeroChecksumFails) {
  PackageContents contents = SamplePackage();
  contents.fpga.clear();
  std::vector<std::uint8_t> bytes = Bytes(contents);
  // Skips the software header (8), its data (3) and the fpga length (4) to reach the fpga
  // checksum. No bytes sum to 0, so a stored 1 must be refused.
  PutBigEndian32(bytes, PackageOffset::kBlock1 + 8 + 3 + 4, 1);
  Loaded l;
  LoadBytes(l, bytes);
  EXPECT_STREQ(l.result.message, kChecksumError);
}

TEST(ByteSum, IsTakenModulo2To32) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(ByteSum(abc, 3), 294u);
  // 0xFF * 16843010 = 2^32 + 0xFE: the sum wraps.
  std::vector<std::uint8_t> many(16843010, 0xFF);
  EXPECT_EQ(ByteSum(many.data(), many.size()), 0xFEu);
}

// The lengths sit on both sides of 8 and 1024, where a sum taken in words or in batches could lose
// or repeat a byte, and the starts 1 and 5 move the data off word alignment. The longest run, 2995
// bytes from start 5, ends exactly at 3000.
TEST(ByteSum, MatchesAPlainSumAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> bytes = Pattern(3000, 3);
  for (std::size_t start : {0, 1, 5}) {
    for (std::size_t length : {0, 1, 7, 8, 9, 1023, 1024, 1025, 2047, 2995}) {
      std::uint32_t plain = 0;
      for (std::size_t i = 0; i < length; ++i) plain += bytes[start + i];
      EXPECT_EQ(ByteSum(bytes.data() + start, length), plain) << start << "+" << length;
    }
  }
}

// The writer and the loader must wrap the sum alike. The software bytes add up to 2^32 + 0xFE, so
// the low byte of the big-endian checksum, at kBlock1 + 7, is 0xFE.
TEST(LoadPackage, BlockWhoseSumWrapsLoads) {
  PackageContents contents = SamplePackage();
  contents.software.assign(16843010, 0xFF);
  std::vector<std::uint8_t> bytes = Bytes(contents);
  EXPECT_EQ(bytes[PackageOffset::kBlock1 + 7], 0xFE);
  Loaded l;
  LoadBytes(l, bytes);
  ASSERT_TRUE(l.result.Ok());
  EXPECT_EQ(l.job.slots[kSoftwareSlot].length, 16843010u);
}

struct VersionCase {
  std::string field;  // the 8 bytes of the version field
  const char* caption;
  std::vector<std::uint8_t> versionString;
};

// The text ends at the first NUL, or after 7 bytes if there is none, and the slot is zero from
// there on: ABCDEFGH loses its H, and A, NUL, CDEFGH gives just A. Bytes outside printable ASCII
// pass unchanged. Fields with a NUL inside are built with an explicit length, because a plain
// literal would end there.
TEST(LoadPackage, VersionFieldGivesCaptionAndVersionString) {
  const VersionCase cases[] = {
      {std::string("1.2\0\0\0\0\0", 8), "Version 1.2", {'1', '.', '2', 0, 0, 0, 0, 0}},
      {"ABCDEFGH", "Version ABCDEFG", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}},
      {std::string("ABCDEFG\0", 8), "Version ABCDEFG", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}},
      {std::string(8, '\0'), "Version ", {0, 0, 0, 0, 0, 0, 0, 0}},
      {std::string("A\0CDEFGH", 8), "Version A", {'A', 0, 0, 0, 0, 0, 0, 0}},
      {std::string("\xE9\x01\x7F\0\0\0\0\0", 8), "Version \xE9\x01\x7F", {0xE9, 0x01, 0x7F, 0, 0, 0, 0, 0}},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.caption);
    PackageContents contents = SamplePackage();
    contents.versionField = c.field;
    Loaded l;
    LoadBytes(l, Bytes(contents));
    ASSERT_TRUE(l.result.Ok());
    EXPECT_EQ(l.view.version, c.caption);
    EXPECT_EQ(SlotBytes(l.job.slots[kVersionStringSlot]), c.versionString);
  }
}

// Spaces, not zeros, fill the year to 4 places and the other fields to 2. A wider value is not
// cut, so a second of 255 takes three places.
TEST(LoadPackage, DateCaptionIsRightAligned) {
  const struct {
    BuildDate date;
    const char* caption;
  } cases[] = {
      {{2010, 9, 9, 18, 5, 3}, "Date:2010/ 9/ 9 18: 5: 3"},
      {{2023, 12, 31, 0, 0, 0}, "Date:2023/12/31  0: 0: 0"},
      {{999, 1, 1, 23, 59, 59}, "Date: 999/ 1/ 1 23:59:59"},
  };
  for (const auto& c : cases) {
    PackageContents contents = SamplePackage();
    contents.date = c.date;
    Loaded l;
    LoadBytes(l, Bytes(contents));
    EXPECT_EQ(l.view.date, c.caption);
  }
  // The loader shows the fields as stored, without judging them.
  std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
  // Only the low byte of a 16-bit little-endian field is changed; the high byte is already 0.
  bytes[PackageOffset::kDate + 2] = 0x34;  // month 0x0034 = 52
  bytes[PackageOffset::kDate + 12] = 0xFF;  // second 0x00FF = 255
  Loaded l;
  LoadBytes(l, bytes);
  EXPECT_EQ(l.view.date, "Date:2010/52/ 9 18: 5:255");
}

// A read that fails with a system error is a different kind of result from a file that ends early:
// it carries the system's text and no fixed message. The largest size_t as failAt lies beyond any
// read, so in that case only the size query fails.
TEST(LoadPackage, OutrightReadErrorIsReportedApart) {
  const struct {
    std::size_t failAt;
    bool sizeFails;  // the file cannot even say its size
    const char* version;
  } cases[] = {{0, false, "Version"},
               {25, false, "Version"},
               {PackageOffset::kBlock1 + 9, false, "Version 1.2"},
               {std::numeric_limits<std::size_t>::max(), true, "Version"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    Loaded l;
    l.Run("x.tvf", OpenerOf(Bytes(SamplePackage()), c.failAt, c.sizeFails));
    ASSERT_EQ(l.result.kind, LoadResult::Kind::ReadError);
    EXPECT_EQ(l.result.message, nullptr);
    EXPECT_EQ(l.result.systemError, "The device is not ready.");
    EXPECT_EQ(l.view.version, c.version);
    ExpectNoPackage(l);
  }
}

// The damaged byte is in the last block, so everything before it, the version caption included,
// has already been taken when the checksum fails.
TEST(LoadPackage, DamagedAfterGoodLeavesNoPackage) {
  Loaded l;
  LoadBytes(l, Bytes(SamplePackage()));
  ASSERT_TRUE(l.result.Ok());
  std::vector<std::uint8_t> damaged = Bytes(SamplePackage());
  damaged.back() ^= 1;
  LoadBytes(l, damaged);
  EXPECT_STREQ(l.result.message, kChecksumError);
  EXPECT_EQ(l.view.version, "Version 1.2");
  ExpectNoPackage(l);
  // The software block was read before the failure, and goes with it: a
  // failed package is never written.
  for (const auto& slot : l.job.slots) EXPECT_TRUE(slot.IsEmpty());
}

}  // namespace
