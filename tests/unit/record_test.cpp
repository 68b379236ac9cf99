// The run record read back: only whole, well-formed events count, and per
// device the latest state wins, whatever order the lines come in.
#include "record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a text through ReadRecord and returns the memory it built. The reader gets at most `part`
// bytes a call, so with the default of 7 a single event arrives over many calls and has to be
// pieced together. A failed read is reported but does not stop the caller, which then goes on with
// whatever was gathered.
update::record::Memory Read(const std::string& text, std::size_t part = 7) {
  update::record::Memory memory;
  std::size_t at = 0;
  std::string error;
  // Parts of a few bytes: lines cross every boundary.
  EXPECT_TRUE(update::record::ReadRecord(
      [&](char* buffer, std::size_t size, std::size_t& got, std::string&) {
        // The smallest of the buffer, the part and what is left, so `at` never passes the end and
        // the subtraction cannot wrap. Once the text is used up this gives 0 bytes with a true
        // return, which is the only sign of the end the reader gets; an empty text gives it on the
        // first call.
        got = std::min({size, part, text.size() - at});
        text.copy(buffer, got, at);
        at += got;
        return true;
      },
      memory, error));
  return memory;
}

// The run here must stay the one Done() names: the reader's test expects a done of r1 to count as
// a write of "aa" with VER UP, and a done alone carries neither the digest nor the commands.
const std::string kPackage =
    R"({"event":"package","run":"r1","time":"2026-12-17T08:00:00.000Z","sha256":"aa","commands":"VER UP","version":"1.0"})";

// The time goes in as given, so a case can pass an empty or impossible one. `extra` lands before
// the closing brace and has to bring its own leading comma. No attempt number is written.
std::string Done(const std::string& time, int outcome, const std::string& extra = "") {
  return R"({"event":"done","run":"r1","time":")" + time + R"(","address":"127.0.0.1","outcome":)" +
         std::to_string(outcome) + extra + "}";
}

// Events of the device 127.0.0.1 for the verdict's table, in a run's words.
std::string Package(const std::string& run, const std::string& sha256, const std::string& commands = "VER UP") {
  // The version is made from the digest, so packages with different digests differ in version too.
  // A done is tied to its package only by the run's name, so a case gives the Package line before
  // the run's other events.
  return R"({"event":"package","run":")" + run + R"(","time":"2026-12-17T08:00:00.000Z","sha256":")" + sha256 +
         R"(","commands":")" + commands + R"(","version":"v-)" + sha256 + R"("})";
}
// Runs that keep the default time all start at the same moment, so in most cases of the verdict's
// table only the order of the lines can tell which attempt came later.
std::string Start(const std::string& run, int attempt, const std::string& time = "2026-12-17T08:00:01.000Z") {
  return R"({"event":"start","run":")" + run + R"(","time":")" + time + R"(","address":"127.0.0.1","attempt":)" +
         std::to_string(attempt) + "}";
}
// `extra` follows the message and needs its own leading comma. It stands before `time`, so a case
// that sets only the time passes an empty string first, as the one with the clock a year behind
// does.
std::string End(const std::string& run, int attempt, int outcome, const std::string& extra = "",
                const std::string& time = "2026-12-17T08:00:02.000Z") {
  return R"({"event":"done","run":")" + run + R"(","time":")" + time + R"(","address":"127.0.0.1","attempt":)" +
         std::to_string(attempt) + R"(,"outcome":)" + std::to_string(outcome) + R"(,"message":"m")" + extra + "}";
}
// These two decide what a failed attempt does to the verdict: with false the device stays as it
// was, with true it may hold a partial image. A failure that has neither is treated like true.
const std::string kUnreached = R"(,"reached":false)";
const std::string kReached = R"(,"reached":true)";

// A line is taken when it is one JSON object in full, even one from another tool that holds no
// event of ours. An object that does name a known event must also have that event's fields in
// proper form, or the whole line is refused.
TEST(RecordLine, OnlyAWholeJsonObjectCounts) {
  const struct {
    const char* name;
    std::string line;
    bool whole;
  } cases[] = {
      {"an event", Done("2026-12-17T08:00:01Z", 0), true},
      {"blanks around it", " \t" + Done("2026-12-17T08:00:01Z", 0) + " \r", true},
      {"nested values and escapes",
       R"({"event":"x","a":[1,-2.5e3,{"b":null}],"c":"\u00e9\ud83d\ude00\n\"","d":true,"e":false})", true},
      {"another tool's object", R"({"level":"info"})", true},
      {"an empty object", "{ }", true},
      {"cut", Done("2026-12-17T08:00:01Z", 0).substr(0, 40), false},
      {"two objects", Done("2026-12-17T08:00:01Z", 0) + Done("2026-12-17T08:00:01Z", 0), false},
      {"bytes after it", Done("2026-12-17T08:00:01Z", 0) + "x", false},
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
      {"a done without its address", R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","outcome":0})", false},
      {"a done whose time is empty", Done("", 0), false},
      {"a done without its run", R"({"event":"done","time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":0})",
       false},
      {"a done whose run is empty",
       R"({"event":"done","run":"","time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":0})", false},
      {"a done whose run is a number",
       R"({"event":"done","run":7,"time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":0})", false},
      {"a done whose time is no time", Done("2026-13-17T08:00:01Z", 0), false},
      {"a done whose time has no zone", Done("2026-12-17T08:00:01.5", 0), false},
      {"a done in a leap second", Done("2016-12-31T23:59:60Z", 0), true},
      {"a done whose second is past any", Done("2026-12-17T08:00:61Z", 0), false},
      {"a done whose minute is past any", Done("2026-12-17T08:60:00Z", 0), false},
      {"a done whose hour is past any", Done("2026-12-17T24:00:00Z", 0), false},
      {"a done whose day is past any", Done("2026-12-32T08:00:00Z", 0), false},
      {"a done whose fraction has no digits", Done("2026-12-17T08:00:01.Z", 0), false},
      {"a done whose year is not all digits", Done("20x6-12-17T08:00:01Z", 0), false},
      {"a done whose day is no digits, though it reads as 17", Done("2026-12-0AT08:00:01Z", 0), false},
      {"a done whose minute is no digits, though it reads as 17", Done("2026-12-17T08:0A:01Z", 0), false},
      {"a done whose address is none",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.).1","outcome":0})", false},
      {"a done whose address has a part above 255",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.256","outcome":0})", false},
      {"a done whose address has parts of 255",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.255.0.255","outcome":0})", true},
      {"a done whose address has a leading zero",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.01","outcome":0})", false},
      {"a start without its time", R"({"event":"start","run":"r1","address":"127.0.0.1","attempt":1})", false},
      {"a done whose outcome is the largest int", Done("2026-12-17T08:00:01Z", 2147483647), true},
      {"a done whose outcome is past an int (cut to one, a success)",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":4294967296})", false},
      {"a done whose outcome is below an int",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":-2147483649})", false},
      {"a done whose outcome is text",
       R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.1","outcome":"0"})", false},
      {"a package without its digest", R"({"event":"package","run":"r1","commands":"VER UP"})", false},
  };
  // Some cases are built to pass a careless check. In "0A" the letter is 65 - 48 = 17 above '0',
  // so digit arithmetic gives 0 * 10 + 17 = 17, a valid day or minute. In "127.0.).1" the ')' lies
  // 7 below '0', so a test for values above 9 alone would let it by. The outcome 4294967296 is
  // 2^32, whose low 32 bits are 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::record::Memory memory;
    // The length is passed along with the pointer, so the case with a NUL inside a string reaches
    // the parser whole instead of ending at that byte.
    EXPECT_EQ(update::record::TakeLine(c.line.data(), c.line.size(), memory), c.whole);
  }
}

// An attempt number outside 1 to 999999, or one that is not a plain whole number, reads as 0 and
// the event still stands. That is milder than the rule for an outcome, where a value that does not
// fit an int costs the whole line.
TEST(RecordLine, NumbersAreReadAsWritten) {
  const struct {
    const char* outcome;
    const char* attempt;
    int readOutcome;
    unsigned readAttempt;  // 0: the line numbers none the reader takes
  } cases[] = {
      {"0", "1", 0, 1},      {"9", "9", 9, 9},          {"-1", "19", -1, 19},     {"8", "999999", 8, 999999},
      {"3", "1000000", 3, 0}, {"3", "0", 3, 0},         {"3", "-2", 3, 0},        {"3", "2.5", 3, 0},
      {"3", "\"2\"", 3, 0},   {"7", "1234567890123", 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " " + c.attempt);
    // Both values are pasted in unquoted, so a case chooses the JSON type itself: the attempt
    // "\"2\"" arrives as a string and reads as 0, although its text is a number.
    const std::string line = std::string(R"({"event":"done","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.1",)") +
                             R"("outcome":)" + c.outcome + R"(,"attempt":)" + c.attempt + "}";
    update::record::Event event;
    ASSERT_TRUE(update::record::ParseEvent(line.data(), line.size(), event));
    EXPECT_EQ(event.outcome, c.readOutcome);
    EXPECT_EQ(event.attempt, c.readAttempt);
  }
}

TEST(RecordLine, AStringsEscapesAreItsCharacters) {
  const struct {
    const char* escaped;  // as JSON writes it
    // Where an "A" follows the replacement bytes the literal is split in two, because A is a hex
    // digit and would otherwise be read as part of the \xBD before it.
    std::string text;     // the characters, in UTF-8
  } cases[] = {
      {R"(plain)", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},            // a high surrogate alone
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\u0041\ude00)", "A\xEF\xBF\xBD"},       // a low surrogate after no high one
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d)", "\xEF\xBF\xBD"},               // at the string's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The version carries the string under test; the other fields are there to make the package
    // event complete, so that only the escapes can decide the result.
    const std::string line = std::string(R"({"event":"package","run":"r1","time":"2026-12-17T08:00:00Z","sha256":"aa",)") +
                             R"("commands":"VER UP","version":")" + c.escaped + R"("})";
    update::record::Event event;
    ASSERT_TRUE(update::record::ParseEvent(line.data(), line.size(), event));
    EXPECT_EQ(event.package.version, c.text);
  }
}

// Walks a device's events in file order to a verdict. An attempt with no end counts as cut off and
// stands until a later attempt that may have reached the device decides anew. A success makes the
// device written, a failure that may have reached it makes it partial, and one that reached
// nothing changes only the counts. Skips and dones marked as never started are no attempts at all.
TEST(RecordVerdict, TheRecordsOrderDecidesWhatADeviceHolds) {
  using update::record::DeviceState;
  // To trace one case: r1 starts, r2 starts, r1 ends well. The end of r1 is the last line, yet r1
  // began before r2, so it says nothing about what r2 did afterwards. The state stays interrupted,
  // with two attempts and one failure, the one r2 never ended.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    DeviceState state;
    bool partial;          // may hold a partial image
    bool skipsAa;          // --skip-written of the package "aa" with VER UP skips it
    // For a skip this is the run named in written_run, not the run that skipped: r2 skips, r0 is
    // expected.
    const char* heldRun;   // the run that wrote what it holds ("" when it holds nothing known)
    // Attempts count once per run and number, however many ends they have. A start with no end
    // adds a failure, except while a run holds the record, when it may still be going: the same
    // kind of open attempt then gives 0 failures.
    unsigned attempts, failures;
    bool runHoldsRecord = false;  // a run held the record while it was read
  } cases[] = {
      {"written", {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0, kReached)},
       DeviceState::kWritten, false, true, "r1", 1, 0},
      {"killed mid-write of another package, or its end lost to a full disk: a start with no end",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1)},
       DeviceState::kInterrupted, true, false, "", 2, 1},
      {"killed mid-write, then written whole by a later run: the write decides",
       {Package("r1", "bb"), Start("r1", 1), Package("r2", "aa"), Start("r2", 1), End("r2", 1, 0, kReached)},
       DeviceState::kWritten, false, true, "r2", 2, 1},
      {"killed, then a later attempt that reached it failed: the failure decides",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1),
        Package("r3", "aa"), Start("r3", 1), End("r3", 1, 8, kReached)},
       DeviceState::kFailed, true, false, "", 3, 2},
      {"killed, then a later attempt that reached nothing: the cut-off one still decides",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1),
        Package("r3", "aa"), Start("r3", 1), End("r3", 1, 3, kUnreached)},
       DeviceState::kInterrupted, true, false, "", 3, 2},
      {"cut off after another began: a write that began before it does not supersede it",
       {Package("r1", "aa"), Package("r2", "aa"), Start("r1", 1), Start("r2", 1), End("r1", 1, 0, kReached)},
       DeviceState::kInterrupted, true, false, "", 2, 1},
      {"a run holds the record: an attempt with no end may still be writing, whatever came after it",
       {Package("r1", "bb"), Start("r1", 1), Package("r2", "aa"), Start("r2", 1), End("r2", 1, 0, kReached)},
       DeviceState::kInterrupted, true, false, "", 2, 0, true},
      {"a run holds the record, and every attempt ended: as when none does",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0, kReached)}, DeviceState::kWritten, false, true, "r1", 1,
       0, true},
      {"the device took its command, then went silent: it may have begun",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1),
        End("r2", 1, 7, kReached)},
       DeviceState::kFailed, true, false, "", 2, 1},
      {"the device refused its command (NG): as it was",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1),
        End("r2", 1, 6, kUnreached)},
       DeviceState::kWritten, false, true, "r1", 2, 1},
      {"an older record's two ends of one attempt (an interrupt in its retry's wait) count once",
       {Package("r1", "aa"), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1),
        End("r2", 1, 3, kUnreached + R"(,"retry_in":5)"), End("r2", 1, 3, kUnreached + R"(,"interrupted":true)")},
       DeviceState::kWritten, false, true, "r1", 2, 1},
      {"a later run with the clock a year behind still decides",
       {Package("r1", "aa"), Start("r1", 1, "2027-12-17T08:00:01.000Z"), End("r1", 1, 0, "", "2027-12-17T08:00:02Z"),
        Package("r2", "bb"), Start("r2", 1, "2026-01-01T00:00:00Z"), End("r2", 1, 0, "", "2026-01-01T00:00:01Z")},
       DeviceState::kWritten, false, false, "r2", 2, 0},
      {"a failure that reached it after a write",
       {Package("r1", "aa"), End("r1", 1, 0), Package("r2", "aa"), End("r2", 1, 8, kReached)},
       DeviceState::kFailed, true, false, "", 2, 1},
      {"an older record's failure, no word of whether it reached it: it may have",
       {Package("r1", "aa"), End("r1", 1, 0), Package("r2", "bb"), End("r2", 1, 3)},
       DeviceState::kFailed, true, false, "", 2, 1},
      {"a failure that reached nothing leaves the write",
       {Package("r1", "aa"), End("r1", 1, 0), Package("r2", "bb"), Start("r2", 1), End("r2", 1, 3, kUnreached)},
       DeviceState::kWritten, false, true, "r1", 2, 1},
      {"nothing ever reached it", {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 3, kUnreached)},
       DeviceState::kFailed, false, false, "", 1, 1},
      {"interrupted mid-image",
       {Package("r1", "aa"), End("r1", 1, 0), End("r1", 2, -1, kReached + R"(,"interrupted":true)")},
       DeviceState::kInterrupted, true, false, "", 2, 1},
      {"interrupted before a byte was sent",
       {Package("r1", "aa"), End("r1", 1, 0), Package("r2", "aa"), End("r2", 1, 3, kUnreached + R"(,"interrupted":true)")},
       DeviceState::kWritten, false, true, "r1", 2, 1},
      {"never started: as it was", {Package("r1", "aa"), End("r1", 1, 0), End("r1", 2, -1, R"(,"started":false)")},
       DeviceState::kWritten, false, true, "r1", 1, 0},
      {"a start saying it never started is still a start: its end never came",
       {Package("r1", "aa"), End("r1", 1, 0),
        R"({"event":"start","run":"r2","time":"2026-12-17T09:00:00Z","address":"127.0.0.1","started":false})"},
       DeviceState::kInterrupted, true, false, "", 2, 1},
      {"a skip where the record holds nothing earlier names the run that wrote it",
       {Package("r2", "aa"), End("r2", 0, 0, R"(,"skipped":true,"written_run":"r0","written_time":"2026-12-16T08:00:00Z")")},
       DeviceState::kWritten, false, true, "r0", 0, 0},
      {"a skip never covers a failure",
       {Package("r1", "aa"), End("r1", 1, 8), End("r2", 0, 0, R"(,"skipped":true,"written_run":"r0")")},
       DeviceState::kFailed, true, false, "", 1, 1},
      {"other commands", {Package("r1", "aa", "BACK UP"), End("r1", 1, 0)},
       DeviceState::kWritten, false, false, "r1", 1, 0},
      {"a run whose package was never read", {End("r1", 1, 0)}, DeviceState::kWritten, false, false, "r1", 1, 0},
      {"a retry in one run",
       {Package("r1", "aa"), Start("r1", 1), End("r1", 1, 3, kUnreached), Start("r1", 2), End("r1", 2, 0, kReached)},
       DeviceState::kWritten, false, true, "r1", 2, 1},
      {"a start that numbers no attempt ends with its run's done",
       {Package("r1", "aa"), R"({"event":"start","run":"r1","time":"2026-12-17T08:00:01Z","address":"127.0.0.1"})",
        End("r1", 1, 0)},
       DeviceState::kWritten, false, true, "r1", 1, 0},
      {"two runs at once, both ended",
       {Package("r1", "aa"), Package("r2", "bb"), Start("r1", 1), Start("r2", 1), End("r1", 1, 0), End("r2", 1, 0)},
       DeviceState::kWritten, false, false, "r2", 2, 0},
      // Runs of another tool, named so: names that differ only in leading zeros are two runs.
      {"a run named a", {Package("a", "aa"), Package("0a", "bb"), End("a", 1, 0)},
       DeviceState::kWritten, false, true, "a", 1, 0},
      {"a run named 0a", {Package("a", "aa"), Package("0a", "bb"), End("0a", 1, 0)},
       DeviceState::kWritten, false, false, "0a", 1, 0},
      {"a dry run's package names nothing",
       {Package("r1", "aa"), End("r1", 1, 0),
        R"({"event":"package","run":"r1","time":"2026-12-17T09:00:00Z","sha256":"bb","commands":"VER UP","dry_run":true})"},
       DeviceState::kWritten, false, true, "r1", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // Each line needs its newline, the last one too, since the reader counts an unended line as
    // cut and drops it.
    for (const std::string& line : c.lines) text += line + "\n";
    update::record::Memory memory = Read(text);
    // The flag is needed in two places: HeldBy takes it from the memory, while VerdictOf below
    // gets it as an argument. Setting only one would let the skip and the verdict answer for
    // different situations.
    memory.runHoldsRecord = c.runHoldsRecord;
    // No line of the table may be dropped; a typing slip in a case would otherwise change its
    // verdict without a word.
    EXPECT_EQ(memory.skippedLines, 0u);
    // Ends the test if the device is missing, because at() on the next line would throw.
    ASSERT_EQ(memory.devices.count("127.0.0.1"), 1u);
    const update::record::DeviceMemory& device = memory.devices.at("127.0.0.1");
    const update::record::Verdict verdict = update::record::VerdictOf(device, c.runHoldsRecord);
    // Comparing the words instead of the enum values makes a failure print the states by name.
    EXPECT_STREQ(update::record::StateName(verdict.state), update::record::StateName(c.state));
    EXPECT_EQ(verdict.mayHoldPartial, c.partial);
    // Holding the record is not enough: with every attempt ended nothing can be in progress, as
    // the case of one finished run under a held record shows.
    EXPECT_EQ(verdict.mayBeWriting, c.runHoldsRecord && c.state == DeviceState::kInterrupted);
    EXPECT_EQ(verdict.heldRun, c.heldRun);
    // The question is always about "aa" with VER UP, so a device that is written can still give
    // false: it may hold "bb", have been written with other commands, or by a run whose package
    // line is absent.
    EXPECT_EQ(update::record::HeldBy(memory, "127.0.0.1", "aa", "VER UP").written, c.skipsAa);
    EXPECT_EQ(device.attempts, c.attempts);
    EXPECT_EQ(verdict.failures, c.failures);
  }
}

// The words of a skip name the run that wrote the device and when, as the
// skip that found it so said.
TEST(RecordVerdict, ASkipsWordsNameTheWritingRunAndItsTime) {
  // The only done is a skip by r2, at 08:00:02 on the 17th. Both r2 and that time must stay out of
  // the words, which take the run and the time from the skip's written_run and written_time.
  const update::record::Memory memory =
      Read(Package("r2", "aa") + "\n" +
           End("r2", 0, 0, R"(,"skipped":true,"written_run":"r0","written_time":"2026-12-16T08:00:00Z")") + "\n");
  EXPECT_EQ(update::record::AlreadyWritten(update::record::HeldBy(memory, "127.0.0.1", "aa", "VER UP")),
            "already written (run r0, 2026-12-16T08:00:00Z)");
}

// The verdict's table passes both sides through StateName, so two states with their words swapped
// would still agree there. The words themselves are pinned here.
TEST(RecordVerdict, EachStateHasItsWord) {
  using update::record::DeviceState;
  using update::record::StateName;
  EXPECT_STREQ(StateName(DeviceState::kNeverWritten), "never written");
  EXPECT_STREQ(StateName(DeviceState::kWritten), "written");
  EXPECT_STREQ(StateName(DeviceState::kFailed), "failed");
  EXPECT_STREQ(StateName(DeviceState::kInterrupted), "interrupted");
}

// A line that is not a whole event is counted and passed over, and reading goes on: a done after
// junk still makes the device written. Blank lines are not counted.
TEST(RecordReader, CountsWhatIsNotAWholeEvent) {
  // Well-formed JSON apart from its size, so nothing but the limit can make the reader refuse it.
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
      {"a byte-order mark before the first event", "\xEF\xBB\xBF" + kPackage + "\n" + Done("2026-12-17T08:00:01Z", 0) + "\n",
       0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parts of up to 4096 bytes can hold several lines at once, the opposite of the 7-byte
    // default, where a line is spread over many parts.
    const update::record::Memory memory = Read(c.text, 4096);
    EXPECT_EQ(memory.skippedLines, c.skipped);
    EXPECT_EQ(memory.firstSkippedLine, c.first);
    EXPECT_EQ(update::record::HeldBy(memory, "127.0.0.1", "aa", "VER UP").written, c.written);
  }
}

}  // namespace
