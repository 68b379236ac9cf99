/*
 * Checks exclusive opening in both directions with real Win32 handles: a load fails while another
 * handle is open and succeeds after it closes, and a file opened through the platform layer
 * refuses a second open.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "package/loader.h"
#include "packages.h"
#include "recording_view.h"
#include "temp_dir.h"

namespace {

TEST(RawFileWin32, FileHeldOpenByAnotherHandleGivesOpenError) {
  TempDir dir;
  std::string path = dir.Write("held.tvf", Bytes(SamplePackage()));
  // Another program reading it with full sharing still blocks our unshared open.
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  UpdateJob job;
  RecordingView view;
  LoadResult held = LoadPackage(job, path.c_str(), view);
  // Closed before the assertions, since a failing ASSERT returns at once and would leave the
  // handle open.
  CloseHandle(other);
  ASSERT_EQ(held.kind, LoadResult::Kind::Failed);
  EXPECT_STREQ(held.message, LoadMessage::kOpenError);

  // The same job and view are used again, so a failed open must not spoil the next load.
  LoadResult free = LoadPackage(job, path.c_str(), view);
  EXPECT_TRUE(free.Ok());
}

TEST(RawFileWin32, OurOpenKeepsOthersOut) {
  TempDir dir;
  std::string path = dir.Write("mine.tvf", Bytes(SamplePackage()));
  std::unique_ptr<platform::RawFile> file = platform::OpenRawFileForReading(path.c_str());
  ASSERT_TRUE(file);
  // This open offers full sharing, so a refusal can only come from the handle that `file` still
  // holds.
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

}  // namespace
