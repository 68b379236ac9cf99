// The run record read back: only whole, well-formed events count, and per
// device the latest state wins, whatever order the lines come in.
#include "record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

update::record::Memory Read(const std::string& text, std::size_t part = 7) {
  update::record::Memory memory;
  std::size_t at = 0;
  std::string error;
  // Parts of a few bytes: lines cross every boundary.
  EXPECT_TRUE(update::record::ReadRecord(
      [&](char* buffer, std::size_t size, std::size_t& got, std::string&) {
        got = std::min({size, part, text.size() - at});
        text.copy(buffer, got, at);
        at += got;
        return true;
      },
      memory, error));
  return memory;
}

const std::string kPackage =
    R"({"event":"package","run":"r1","time":"2026-12-17T08:00:00.000Z","sha256":"aa","commands":"VER UP","version":"1.0"})";

std::string Done(const std::string& time, int outcome, const std::string& extra = "") {
  return R"({"event":"done","run":"r1","time":")" + time + R"(","address":"127.0.0.1","outcome":)" +
         std::to_string(outcome) + extra + "}";
}

TEST(RecordLine, OnlyAWholeJsonObjectCounts) {
  const struct {
    const char* name;
    std::string line;
    bool whole;
  } cases[] = {
      {"an event", Done("t", 0), true},
      {"blanks around it", " \t" + Done("t", 0) + " \r", true},
      {"nested values and escapes",
       R"({"event":"x","a":[1,-2.5e3,{"b":null}],"c":"\u00e9\ud83d\ude00\n\"","d":true,"e":false})", true},
      {"another tool's object", R"({"level":"info"})", true},
      {"cut", Done("t", 0).substr(0, 40), false},
      {"two objects", Done("t", 0) + Done("t", 0), false},
      {"bytes after it", Done("t", 0) + "x", false},
      {"an array", "[1,2]", false},
      {"text", "hello", false},
      {"a NUL in a string", std::string(R"({"a":"x)") + '\0' + R"("})", false},
      {"a raw control character", "{\"a\":\"x\ty\"}", false},
      {"a bad escape", R"({"a":"\x41"})", false},
      {"a short \\u", R"({"a":"\u12"})", false},
      {"bytes that are not UTF-8", "{\"a\":\"\xff\"}", false},
      {"a surrogate in UTF-8", "{\"a\":\"\xed\xa0\x80\"}", false},
      {"a trailing comma", R"({"a":1,})", false},
      {"a leading zero", R"({"a":01})", false},
      {"a bare minus", R"({"a":-})", false},
      {"a number without digits after the point", R"({"a":1.})", false},
      {"single quotes", "{'a':1}", false},
      {"nested too deep", "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", false},
      {"a done without its address", R"({"event":"done","run":"r1","time":"t","outcome":0})", false},
      {"a done whose outcome is text", R"({"event":"done","run":"r1","time":"t","address":"a","outcome":"0"})", false},
      {"a package without its digest", R"({"event":"package","run":"r1","commands":"VER UP"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::record::Memory memory;
    EXPECT_EQ(update::record::TakeLine(c.line.data(), c.line.size(), memory), c.whole);
  }
}

TEST(RecordReader, TheLatestStateOfEachDeviceWins) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool written;
    unsigned attempts, failures;
  } cases[] = {
      {"written", {kPackage, Done("2026-12-17T08:00:01Z", 0)}, true, 1, 0},
      {"failed after it was written", {kPackage, Done("2026-12-17T08:00:01Z", 0), Done("2026-12-17T08:00:02Z", 6)},
       false, 2, 1},
      {"written after a failure", {kPackage, Done("2026-12-17T08:00:01Z", 3), Done("2026-12-17T08:00:02Z", 0)}, true,
       2, 1},
      {"an older failure read last", {kPackage, Done("2026-12-17T08:00:02Z", 0), Done("2026-12-17T08:00:01Z", 6)},
       true, 2, 1},
      {"interrupted", {kPackage, Done("2026-12-17T08:00:01Z", 0), Done("2026-12-17T08:00:02Z", -1, R"(,"interrupted":true)")},
       false, 2, 1},
      {"never started: as it was", {kPackage, Done("2026-12-17T08:00:01Z", 0), Done("2026-12-17T08:00:02Z", -1, R"(,"started":false)")},
       true, 1, 0},
      {"skipped: no attempt", {kPackage, Done("2026-12-17T08:00:01Z", 0), Done("2026-12-17T08:00:02Z", 0, R"(,"skipped":true,"written_run":"r1","written_time":"2026-12-17T08:00:01Z")")},
       true, 1, 0},
      {"a run whose package was never read", {Done("2026-12-17T08:00:01Z", 0)}, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    const update::record::Memory memory = Read(text);
    ASSERT_EQ(memory.devices.count("127.0.0.1"), 1u);
    const update::record::DeviceMemory& device = memory.devices.at("127.0.0.1");
    EXPECT_EQ(device.stateWritten && device.statePackage != nullptr, c.written);
    EXPECT_EQ(device.attempts, c.attempts);
    EXPECT_EQ(device.failures, c.failures);
    EXPECT_EQ(memory.skippedLines, 0u);
  }
}

TEST(RecordReader, CountsWhatIsNotAWholeEvent) {
  const std::string huge = "{\"x\":\"" + std::string(update::record::kLineLimit + 10, 'y') + "\"}";
  const struct {
    const char* name;
    std::string text;
    std::size_t skipped, first;
    bool written;
  } cases[] = {
      {"empty", "", 0, 0, false},
      {"blank lines", "\n\n \n", 0, 0, false},
      {"a cut last line", kPackage + "\n" + Done("2026-12-17T08:00:01Z", 0), 1, 2, false},
      {"junk between", kPackage + "\njunk\n" + Done("2026-12-17T08:00:01Z", 0) + "\n", 1, 2, true},
      {"a line past the limit", kPackage + "\n" + huge + "\n" + Done("2026-12-17T08:00:01Z", 0) + "\n", 1, 2, true},
      {"a line past the limit, cut", kPackage + "\n" + huge, 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const update::record::Memory memory = Read(c.text, 4096);
    EXPECT_EQ(memory.skippedLines, c.skipped);
    EXPECT_EQ(memory.firstSkippedLine, c.first);
    const auto found = memory.devices.find("127.0.0.1");
    EXPECT_EQ(found != memory.devices.end() && found->second.stateWritten, c.written);
  }
}

}  // namespace
