#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <string>

#include "platform/profile.h"
#include "platform/system.h"
#include "temp_dir.h"

namespace {

// Copies the characters without a terminator, so "" produces a file of zero bytes.
std::vector<std::uint8_t> Text(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::string Dotted(const Octets& o) {
  return std::to_string(o.value[0]) + "." + std::to_string(o.value[1]) + "." + std::to_string(o.value[2]) + "." +
         std::to_string(o.value[3]);
}

TEST(LoadSettings, ReadsEachOctetWithItsDefault) {
  const struct {
    const char* name;
    // Null and "" are different cases: with null the path names nothing, with "" an empty file
    // exists. Both must give the defaults.
    const char* content;  // null: no file
    const char* address;
  } cases[] = {
      {"no file", nullptr, "192.168.0.9"},
      {"empty file", "", "192.168.0.9"},
      {"other section only", "[OTHER]\r\nADDR0=1\r\n", "192.168.0.9"},
      {"all four", "[NETWORK]\r\nADDR0=127\r\nADDR1=0\r\nADDR2=3\r\nADDR3=7\r\n", "127.0.3.7"},
      {"only ADDR3", "[NETWORK]\r\nADDR3=20\r\n", "192.168.0.20"},
      {"300 is cut to its low 8 bits", "[NETWORK]\r\nADDR0=300\r\n", "44.168.0.9"},
      {"a negative value wraps", "[NETWORK]\r\nADDR1=-1\r\n", "192.255.0.9"},
      {"case and blanks", "[network]\r\n  addr2 = 77 \r\n", "192.168.77.9"},
      {"empty value gives the default", "[NETWORK]\r\nADDR0=\r\n", "192.168.0.9"},
      {"text without digits reads 0", "[NETWORK]\r\nADDR0=abc\r\n", "0.168.0.9"},
  };
  // The folder is made anew in each round, so the file of one case cannot be read by the next,
  // which matters most for the case without a file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("TAVOLoadwright.ini");
    if (c.content != nullptr) dir.Write("TAVOLoadwright.ini", Text(c.content));
    EXPECT_EQ(Dotted(LoadSettings(path.c_str())), c.address);
  }
}

TEST(SaveSettings, WritesFourPlainDecimalKeysAndKeepsTheRest) {
  TempDir dir;
  std::string path = dir.File("TAVOLoadwright.ini");
  SaveSettings(path.c_str(), Octets{{10, 0, 0, 5}});
  std::string text;
  // Carriage returns are dropped before comparing, so this test fixes the keys and their order but
  // not the line endings; LeavesEveryOtherLineAsItWas checks those.
  for (std::uint8_t c : ReadAll(path))
    if (c != '\r') text += char(c);
  EXPECT_EQ(text, "[NETWORK]\nADDR0=10\nADDR1=0\nADDR2=0\nADDR3=5\n");
  EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "10.0.0.5");

  // ADDR0 exists and is rewritten where it stands, while the three missing keys are added at the
  // end of the section, after NOTE, in ascending order. The 300 must become a plain 255, with no
  // trace of the old value.
  dir.Write("TAVOLoadwright.ini", Text("[Other]\r\nKey=Value\r\n[NETWORK]\r\nADDR0=300\r\nNOTE=kept\r\n"));
  SaveSettings(path.c_str(), Octets{{255, 1, 2, 0}});
  text.clear();
  for (std::uint8_t c : ReadAll(path))
    if (c != '\r') text += char(c);
  EXPECT_EQ(text, "[Other]\nKey=Value\n[NETWORK]\nADDR0=255\nNOTE=kept\nADDR1=1\nADDR2=2\nADDR3=0\n");
}

// The window's paths reach 511 characters: the settings file is read and
// written at every such length, past the 260 of the old profile functions.
TEST(SaveSettings, KeepsTheAddressAtEveryLengthTheWindowAllows) {
  TempDir dir;
  const char sep = platform::kPathSeparator;
  for (std::size_t length : {300u, 511u}) {
    SCOPED_TRACE(length);
    // Folders of at most 200 characters each, up to the length asked for.
    std::string folder = dir.path().string() + sep;
    // What the folders still have to fill: the wanted length less the temporary folder with its
    // separator and less the 18 characters of the file name.
    const std::size_t room = length - folder.size() - std::string("TAVOLoadwright.ini").size();
    // Rounds up room / 201, a folder of 200 characters plus its separator. A room of 250 gives 450
    // / 201 = 2 folders, where plain division would give 1 and a name too long for common file
    // systems.
    const std::size_t count = (room + 200) / 201;
    // Shares the room evenly and gives the remainder out one character at a time to the first
    // folders. A room of 251 in 2 folders gives shares of 126 and 125, so names of 125 and 124
    // letters, the -1 being the separator.
    for (std::size_t i = 0; i < count; ++i)
      folder += std::string(room / count + (i < room % count ? 1 : 0) - 1, 'f') + sep;
    std::filesystem::create_directories(std::filesystem::u8path(folder));
    const std::string path = folder + "TAVOLoadwright.ini";
    // Fatal on purpose: with another length the checks below would pass without testing the limit.
    ASSERT_EQ(path.size(), length);
    EXPECT_TRUE(SaveSettings(path.c_str(), Octets{{127, 0, 12, 34}}));
    EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "127.0.12.34");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
  }
}

// A save does not create the parent folder. It returns false, and the later load of the same path
// gives the defaults.
TEST(SaveSettings, AMissingFolderFailsAndLeavesNoFileAnywhere) {
  TempDir dir;
  const std::string path = dir.File("missing") + platform::kPathSeparator + "TAVOLoadwright.ini";
  EXPECT_FALSE(SaveSettings(path.c_str(), Octets{{1, 2, 3, 4}}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "192.168.0.9");
}

// A replacing file that takes `room` bytes, then fails as a full disk does.
class FullDiskFile final : public platform::OutputFile {
 public:
  // Takes over the real file and hands it the bytes that still fit, so the failure comes after a
  // genuine partial write.
  FullDiskFile(std::unique_ptr<platform::OutputFile> real, std::size_t room) : real_(std::move(real)), room_(room) {}
  // With room for 7 bytes, a write of 10 passes 7 on, leaves room_ at 0 and returns false; after
  // that a write of one byte or more fails too. An error of the real file is returned first and
  // keeps its own text.
  bool Write(const void* data, std::size_t size, std::string& error) override {
    const std::size_t taken = size < room_ ? size : room_;
    room_ -= taken;
    if (!real_->Write(data, taken, error)) return false;
    if (taken < size) error = "No space left on device";
    return taken == size;
  }
  // Writes at an offset are passed on without being counted against room_.
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) override {
    return real_->WriteAt(offset, data, size, error);
  }
  bool Commit(std::string& error) override { return real_->Commit(error); }

 private:
  std::unique_ptr<platform::OutputFile> real_;
  std::size_t room_;
};

TEST(SaveSettings, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("TAVOLoadwright.ini");
  const std::string before = "[Other]\r\nKey=Value\r\n[NETWORK]\r\nADDR0=127\r\nADDR1=0\r\nADDR2=0\r\nADDR3=1\r\n";
  dir.Write("TAVOLoadwright.ini", Text(before));
  // ADDR1 to ADDR3 all change from the old file, so a new file that took its place, even a cut
  // one, would not load as 127.0.0.1.
  const platform::ProfileEntry entries[] = {{"ADDR0", "127"}, {"ADDR1", "100"}, {"ADDR2", "100"}, {"ADDR3", "100"}};
  // Every length the disk could cut the new file at.
  for (std::size_t room = 0; room < before.size() + 8; room += 7) {
    SCOPED_TRACE(room);
    // The last argument opens the output. It wraps the real replacing file, or returns null when
    // that could not be created, with the reason left in error.
    EXPECT_FALSE(platform::ProfileWrite("NETWORK", entries, 4, path.c_str(),
                                        [room](const std::string& target, std::string& error) {
                                          std::unique_ptr<platform::OutputFile> real =
                                              platform::CreateReplacing(target, error);
                                          return real ? std::make_unique<FullDiskFile>(std::move(real), room) : nullptr;
                                        }));
    const std::vector<std::uint8_t> after = ReadAll(path);
    EXPECT_EQ(std::string(after.begin(), after.end()), before);
    EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "127.0.0.1");
    // Nothing of the failed write is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  }
}

// A folder that takes no new file (an installed program's, for an ordinary
// user) holding a settings file that we may change: that file is written
// where it is, so that it stays the same file (a hard link to it sees the
// change) with whatever access list the installer gave it.
TEST(SaveSettings, AFolderThatTakesNoNewFileHasTheFileRewrittenInPlace) {
  const auto refused = [](const std::string&, std::string& error) -> std::unique_ptr<platform::OutputFile> {
    error = "Access is denied.";
    return nullptr;
  };
  const platform::ProfileEntry entries[] = {{"ADDR0", "10"}, {"ADDR1", "20"}, {"ADDR2", "30"}, {"ADDR3", "40"}};
  TempDir dir;
  const std::string path = dir.File("TAVOLoadwright.ini");
  // Longer than what replaces it: the rest must be cut off.
  dir.Write("TAVOLoadwright.ini", Text("[NETWORK]\r\nADDR0=127\r\nADDR1=000000000\r\nADDR2=0\r\nADDR3=1\r\n[Other]\r\nK=V\r\n"
                                      "; a comment long enough to be longer than all the new text's savings\r\n"));
  std::filesystem::create_hard_link(path, dir.File("twin"));
  EXPECT_TRUE(platform::ProfileWrite("NETWORK", entries, 4, path.c_str(), refused));
  const std::vector<std::uint8_t> twin = ReadAll(dir.File("twin"));
  EXPECT_EQ(std::string(twin.begin(), twin.end()),
            "[NETWORK]\r\nADDR0=10\r\nADDR1=20\r\nADDR2=30\r\nADDR3=40\r\n[Other]\r\nK=V\r\n"
            "; a comment long enough to be longer than all the new text's savings\r\n");

  // Nothing there to rewrite, or no file: nothing is made.
  const std::string missing = dir.File("missing.ini");
  EXPECT_FALSE(platform::ProfileWrite("NETWORK", entries, 4, missing.c_str(), refused));
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string folder = dir.File("folder.ini");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(platform::ProfileWrite("NETWORK", entries, 4, folder.c_str(), refused));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(SaveSettings, UnwritableFileIsIgnored) {
  TempDir dir;
  // A directory where the file should be: every write fails, nothing is reported.
  std::string path = dir.File("TAVOLoadwright.ini");
  // The name is taken by a folder, so the path exists but can be neither opened as a file nor
  // replaced by one.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(SaveSettings(path.c_str(), Octets{{1, 2, 3, 4}}));
  EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "192.168.0.9");
}

// Ours, like Windows' own profile functions (not Wine's, which rewrite the
// whole file), keep every line they do not write as it was.
TEST(SaveSettings, LeavesEveryOtherLineAsItWas) {
  TempDir dir;
  std::string path = dir.File("TAVOLoadwright.ini");
  // The input has bare line feeds and no ending on its last line. The save turns the endings into
  // CR LF and ends x=y as well, but keeps the text of the other lines, blanks included. ADDR1
  // loses its blanks because it is rewritten, and the new keys go in before the blank line that
  // closes the section.
  const std::string before = "; kept as typed\n\n[Other]\n  Key = Value  \n\n[NETWORK]\n ADDR1 = 9 \n\n[Tail]\nx=y";
  dir.Write("TAVOLoadwright.ini", Text(before));
  SaveSettings(path.c_str(), Octets{{10, 0, 0, 5}});
  const std::vector<std::uint8_t> bytes = ReadAll(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "; kept as typed\r\n\r\n[Other]\r\n  Key = Value  \r\n\r\n[NETWORK]\r\nADDR1=0\r\nADDR0=10\r\nADDR2=0\r\n"
            "ADDR3=5\r\n\r\n[Tail]\r\nx=y\r\n");
}

TEST(BuildSettingsPath, JoinsTheExecutablesDirectoryWithTheFileName) {
  const char sep = platform::kPathSeparator;
  const std::string dir = std::string("top") + sep + "Loadwright";
  char path[platform::kPathSize];
  BuildSettingsPath((dir + sep + "TAVOLoadwright.exe").c_str(), path);
  EXPECT_EQ(std::string(path), dir + sep + "TAVOLoadwright.ini");

  // 491 characters of directory fit exactly: 491 + 1 + 18 = 510... up to 511 characters in all.
  const std::string fits(511 - 19, 'd');
  BuildSettingsPath((fits + sep + "x.exe").c_str(), path);
  // The directory has 492 characters here, and 492 + 1 + 18 = 511, so the buffer must hold 512
  // with the terminator.
  EXPECT_EQ(std::strlen(path), 511u);
  const std::string tooLong(511 - 18, 'd');
  // One character more makes 493 + 1 + 18 = 512. The result is then an empty string, not a
  // shortened path that would name some other file.
  BuildSettingsPath((tooLong + sep + "x.exe").c_str(), path);
  EXPECT_STREQ(path, "");
  const std::string beyondTheBuffer(600, 'd');
  BuildSettingsPath((beyondTheBuffer + sep + "x.exe").c_str(), path);
  EXPECT_STREQ(path, "");
}

TEST(Settings, EmptyPathReadsDefaultsAndWritesNothing) {
  EXPECT_EQ(Dotted(LoadSettings("")), "192.168.0.9");
  // Saved from a folder of its own: no file may appear there (nor the settings file's name anywhere near).
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back before the checks that
  // follow and before TempDir is destroyed; Windows does not remove a folder that is some
  // process's current one.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(SaveSettings("", Octets{{1, 2, 3, 4}}));
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was written for an empty path";
  char path[platform::kPathSize];
  // No executable path is passed to this overload, so the folder depends on where the test runs
  // and only the file name can be checked.
  BuildSettingsPath(path);
  EXPECT_NE(std::string(path).find("TAVOLoadwright.ini"), std::string::npos);
}

}  // namespace
