// Names in any language, and long ones, through the platform layer's open,
// the settings file and the window's captions, on the real Win32 functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package/loader.h"
#include "packages.h"
#include "platform/raw_file.h"
#include "platform/system.h"
#include "recording_view.h"
#include "settings/settings.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A folder and a file name, both in UTF-8.
struct NameCase {
  // Labels the case in failure output through SCOPED_TRACE, so a failing name can be told from the
  // others in the loop.
  const char* what;
  std::string folder;
  std::string file;
};

// Folder and file are joined under a temporary root, so the lengths here exclude it: the "300
// characters" case gives 200 + 1 + 84 = 285 bytes and "near the limit" gives 401 + 1 + 44 = 446.
// The latter splits its folder with a slash because Windows file systems limit one path component
// to 255 characters.
std::vector<NameCase> NameCases() {
  return {
      {"plain ASCII", "plain", "update.tvf"},
      {"Latin-1", "caf\xc3\xa9", "caf\xc3\xa9.tvf"},
      {"Japanese", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac.tvf"},
      {"an emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80.tvf"},
      {"spaces", "with spaces", "my update.tvf"},
      {"an ampersand", "R&D", "R&D 1.2.tvf"},
      // Past MAX_PATH, and near the window's 511 characters.
      {"300 characters", std::string(200, 'a'), std::string(80, 'b') + ".tvf"},
      {"near the limit", std::string(200, 'c') + "/" + std::string(200, 'd'), std::string(40, 'e') + ".tvf"},
  };
}

// Writes `bytes` to the UTF-8 `path`, through the wide file API.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  fs::path wide = fs::u8path(path);
  // A stream does not create folders, so the parents must exist before the file is opened.
  fs::create_directories(wide.parent_path());
  std::ofstream out(wide, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PathsWin32, PackagesNamedInAnyLanguageLoad) {
  TempDir dir;
  const std::string root = dir.path().u8string();
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.what);
    const std::string path = root + "\\" + c.folder + "\\" + c.file;
    // The comparison is strict to leave room for the terminating zero, and it counts UTF-8 bytes,
    // not characters: each Japanese character takes three.
    ASSERT_LT(path.size(), kPathSize);
    WriteFile(path, Bytes(SamplePackage()));
    UpdateJob job;
    RecordingView view;
    LoadResult result = LoadPackage(job, path.c_str(), view);
    EXPECT_TRUE(result.Ok()) << result.Text() << " for " << path.size() << " bytes";
    // The view must be given the same bytes that were passed in, with no conversion or cut on the
    // way.
    EXPECT_EQ(view.path, path);
  }
}

TEST(PathsWin32, TheSettingsFileBesideAProgramInAnyFolderKeepsTheAddress) {
  TempDir dir;
  const std::string root = dir.path().u8string();
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.what);
    const std::string program = root + "\\" + c.folder + "\\TAVOLoadwright.exe";
    // Only the folder is created. The program itself never exists, as its path serves just as text
    // to derive the settings path from.
    fs::create_directories(fs::u8path(root + "\\" + c.folder));
    char path[kPathSize];
    BuildSettingsPath(program.c_str(), path);
    ASSERT_STRNE(path, "");
    SaveSettings(path, Octets{{127, 0, 12, 34}});
    const Octets read = LoadSettings(path);
    EXPECT_EQ(std::vector<int>(read.value, read.value + 4), (std::vector<int>{127, 0, 12, 34}));
    // Reading back what was saved would also succeed if both calls misread the name in the same
    // way, so the file is looked up independently under its UTF-8 name.
    EXPECT_TRUE(fs::exists(fs::u8path(std::string(path))));
  }
}

TEST(PathsWin32, TheProgramsOwnPathIsWhole) {
  // A path that was cut short or put in another encoding would not name an existing file once
  // decoded as UTF-8.
  const std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::exists(fs::u8path(path))) << path;
}

}  // namespace
