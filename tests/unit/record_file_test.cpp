// The record's file: whether a run holds it, as another process would ask,
// and a run whose record is rotated under it going on in the file its name
// names, that file starting with the run's first line.
#include "record_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/record_file.h"
#include "temp_dir.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder only its owner may write, as a record's must be.
void OwnOnly(const TempDir& dir) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

std::unique_ptr<platform::AppendingFile> Open(const std::string& path) {
  std::string error;
  auto record = platform::OpenForAppending(path, error);
  EXPECT_TRUE(record) << error;
  return record;
}

TEST(RecordFile, ARunHoldsItsRecordWhileItIsOpenAndLocked) {
  TempDir dir;
  OwnOnly(dir);
  const std::string path = dir.File("site.log");
  EXPECT_FALSE(update::record::RunHoldsRecord(path));  // no record, no lock file yet
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    std::atomic<bool> stop{false};
    auto record = Open(path);
    ASSERT_TRUE(record);
    EXPECT_FALSE(update::record::RunHoldsRecord(path));  // open, not yet locked
    ASSERT_EQ(record->LockRun(exclusive, 0, stop, {}), platform::RunLock::Held);
    EXPECT_TRUE(update::record::RunHoldsRecord(path));
    EXPECT_TRUE(update::record::RunHoldsRecord(path));  // asking took nothing
    // Another run meets it as held (an exclusive one, whichever this is), and is told so once.
    auto other = Open(path);
    ASSERT_TRUE(other);
    int told = 0;
    EXPECT_EQ(other->LockRun(true, 100, stop, [&] { ++told; }), platform::RunLock::Busy);
    EXPECT_EQ(told, 1);
    record.reset();
    EXPECT_FALSE(update::record::RunHoldsRecord(path));
  }
}

#ifndef _WIN32
// Windows never lets a record be renamed while a run holds it open.
TEST(RecordFile, ARotatedRecordGoesOnInTheFileItsNameNames) {
  const struct {
    const char* name;
    bool rename, remake, cut;
    const char* old;  // what the rotated file holds at the end
    const char* now;  // what the name names at the end
  } cases[] = {
      {"renamed and made anew (create)", true, true, false, "P\nA\n", "P+\nB\n"},
      {"renamed, not made again yet", true, false, false, "P\nA\nB\n", nullptr},
      {"copied and cut (copytruncate)", false, false, true, nullptr, "P+\nB\n"},
      {"left alone", false, false, false, nullptr, "P\nA\nB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OwnOnly(dir);
    const std::string path = dir.File("site.log"), rotated = dir.File("site.log.1");
    auto record = Open(path);
    ASSERT_TRUE(record);
    std::string error;
    record->SetFirstLine("P+\n");
    ASSERT_TRUE(record->AppendWhole("P\n", error)) << error;
    ASSERT_TRUE(record->AppendWhole("A\n", error)) << error;
    if (c.rename) std::filesystem::rename(path, rotated);
    if (c.remake) std::ofstream(path, std::ios::binary).close();
    if (c.cut) std::filesystem::resize_file(path, 0);
    ASSERT_TRUE(record->AppendWhole("B\n", error)) << error;
    ASSERT_TRUE(record->Close(error)) << error;
    if (c.old != nullptr) {
      EXPECT_EQ(Read(rotated), c.old);
    }
    if (c.now != nullptr) {
      EXPECT_EQ(Read(path), c.now);
    }
    // The lock file is never rotated with it.
    EXPECT_TRUE(std::filesystem::exists(dir.File("site.log.lock")));
  }
}

// A run that waited while the record was rotated decides by the file the name names once it holds it.
TEST(RecordFile, ARunThatWaitedReadsTheRecordAsItIsWhenItHoldsIt) {
  TempDir dir;
  OwnOnly(dir);
  const std::string path = dir.File("site.log");
  std::atomic<bool> stop{false};
  auto waiting = Open(path);
  ASSERT_TRUE(waiting);
  std::filesystem::rename(path, dir.File("site.log.1"));
  std::ofstream(path, std::ios::binary) << "new\n";
  ASSERT_EQ(waiting->LockRun(true, 0, stop, {}), platform::RunLock::Held);
  char buffer[8] = {};
  std::size_t got = 0;
  std::string error;
  ASSERT_TRUE(waiting->ReadAt(0, buffer, sizeof buffer, got, error)) << error;
  EXPECT_EQ(std::string(buffer, got), "new\n");
}
#endif

TEST(RecordFile, TheRotatedPartsAreReadOldestFirst) {
  TempDir dir;
  const std::string path = dir.File("site.log");
  for (const char* name : {"site.log", "site.log.1", "site.log.2", "site.log.4", "site.log.3.gz"})
    std::ofstream(dir.File(name)).close();
  // A missing part (or a compressed one) ends them: .4 is not reached.
  EXPECT_EQ(update::record::RecordParts(path), (std::vector<std::string>{dir.File("site.log.2"), dir.File("site.log.1"), path}));
  const struct {
    const char* path;
    const char* from;
  } names[] = {{"site.log.1", "site.log"}, {"a/site.log.12", "a/site.log"}, {"site.log", ""}, {"site.log.01", ""},
               {"site.log.1x", ""},        {"site.log.", ""},               {"a/.1", ""},       {"x.0", ""}};
  for (const auto& n : names) EXPECT_EQ(update::record::RotatedFrom(n.path), n.from) << n.path;
}

}  // namespace
