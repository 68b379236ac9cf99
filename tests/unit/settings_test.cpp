#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system.h"
#include "temp_dir.h"

namespace {

std::vector<std::uint8_t> Text(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::string Dotted(const Octets& o) {
  return std::to_string(o.value[0]) + "." + std::to_string(o.value[1]) + "." + std::to_string(o.value[2]) + "." +
         std::to_string(o.value[3]);
}

TEST(LoadSettings, ReadsEachOctetWithItsDefault) {
  const struct {
    const char* name;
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
  for (std::uint8_t c : ReadAll(path))
    if (c != '\r') text += char(c);
  EXPECT_EQ(text, "[NETWORK]\nADDR0=10\nADDR1=0\nADDR2=0\nADDR3=5\n");
  EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "10.0.0.5");

  dir.Write("TAVOLoadwright.ini", Text("[Other]\r\nKey=Value\r\n[NETWORK]\r\nADDR0=300\r\nNOTE=kept\r\n"));
  SaveSettings(path.c_str(), Octets{{255, 1, 2, 0}});
  text.clear();
  for (std::uint8_t c : ReadAll(path))
    if (c != '\r') text += char(c);
  EXPECT_EQ(text, "[Other]\nKey=Value\n[NETWORK]\nADDR0=255\nNOTE=kept\nADDR1=1\nADDR2=2\nADDR3=0\n");
}

TEST(SaveSettings, UnwritableFileIsIgnored) {
  TempDir dir;
  // A directory where the file should be: every write fails, nothing is reported.
  std::string path = dir.File("TAVOLoadwright.ini");
  std::filesystem::create_directory(path);
  SaveSettings(path.c_str(), Octets{{1, 2, 3, 4}});
  EXPECT_EQ(Dotted(LoadSettings(path.c_str())), "192.168.0.9");
}

#ifndef _WIN32
// The Windows functions under Wine rewrite the whole file; ours, like Windows itself, edit it in place.
TEST(SaveSettings, LeavesEveryOtherLineAsItWas) {
  TempDir dir;
  std::string path = dir.File("TAVOLoadwright.ini");
  const std::string before = "; kept as typed\n\n[Other]\n  Key = Value  \n\n[NETWORK]\n ADDR1 = 9 \n\n[Tail]\nx=y";
  dir.Write("TAVOLoadwright.ini", Text(before));
  SaveSettings(path.c_str(), Octets{{10, 0, 0, 5}});
  const std::vector<std::uint8_t> bytes = ReadAll(path);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "; kept as typed\r\n\r\n[Other]\r\n  Key = Value  \r\n\r\n[NETWORK]\r\nADDR1=0\r\nADDR0=10\r\nADDR2=0\r\n"
            "ADDR3=5\r\n\r\n[Tail]\r\nx=y\r\n");
}
#endif

TEST(BuildSettingsPath, JoinsTheExecutablesDirectoryWithTheFileName) {
  const char sep = platform::kPathSeparator;
  const std::string dir = std::string("top") + sep + "Loadwright";
  char path[kPathSize];
  BuildSettingsPath((dir + sep + "TAVOLoadwright.exe").c_str(), path);
  EXPECT_EQ(std::string(path), dir + sep + "TAVOLoadwright.ini");

  // 491 characters of directory fit exactly: 491 + 1 + 18 = 510... up to 511 characters in all.
  const std::string fits(511 - 19, 'd');
  BuildSettingsPath((fits + sep + "x.exe").c_str(), path);
  EXPECT_EQ(std::strlen(path), 511u);
  const std::string tooLong(511 - 18, 'd');
  BuildSettingsPath((tooLong + sep + "x.exe").c_str(), path);
  EXPECT_STREQ(path, "");
  const std::string beyondTheBuffer(600, 'd');
  BuildSettingsPath((beyondTheBuffer + sep + "x.exe").c_str(), path);
  EXPECT_STREQ(path, "");
}

TEST(Settings, EmptyPathReadsDefaultsAndWritesNothing) {
  EXPECT_EQ(Dotted(LoadSettings("")), "192.168.0.9");
  SaveSettings("", Octets{{1, 2, 3, 4}});  // nothing to check but that nothing happens
  char path[kPathSize];
  BuildSettingsPath(path);
  EXPECT_NE(std::string(path).find("TAVOLoadwright.ini"), std::string::npos);
}

}  // namespace
