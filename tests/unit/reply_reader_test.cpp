/*
 * Feeds scripted bytes to ReadReply in line and raw mode, then checks whether the read succeeded,
 * how many bytes it took and which prefix ReplyBegins finds in the buffer. The byte count matters
 * as much as the result: a byte taken past a line end would be missing from the next read of the
 * same source. Two tests reuse one ReplyBuffer for several reads, so text left over from an
 * earlier reply is part of what they check.
 */
#include "device/reply_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bytes as the device sent them; fails once they run out, like a closed connection.
struct ScriptedBytes final : ByteSource {
  std::string bytes;
  // Both the index of the next byte and the number handed out so far; a receive that fails leaves
  // it unchanged.
  std::size_t taken = 0;
  explicit ScriptedBytes(std::string b) : bytes(std::move(b)) {}
  bool ReceiveByte(char* into) override {
    if (taken == bytes.size()) return false;
    *into = bytes[taken++];
    return true;
  }
};

TEST(ReadReply, TakesNothingPastTheLineEnd) {
  ScriptedBytes in("FILE OK\r\nWRITE START\r\n");
  ReplyBuffer buffer;
  ASSERT_TRUE(ReadReply(buffer, ReplyMode::Line, in));
  // Seven characters, CR and LF make 9, so the second read starts at the W of WRITE START.
  EXPECT_EQ(in.taken, 9u);
  EXPECT_TRUE(ReplyBegins(buffer, "FILE OK"));
  ASSERT_TRUE(ReadReply(buffer, ReplyMode::Line, in));
  EXPECT_TRUE(ReplyBegins(buffer, "WRITE START"));
  EXPECT_EQ(in.taken, in.bytes.size());
}

TEST(ReadReply, BufferRulesOfBothModes) {
  const struct {
    const char* name;
    ReplyMode mode;
    std::string bytes;
    bool ok;
    std::size_t taken;  // bytes received before the read ended
  } cases[] = {
      {"raw: 31 characters and LF fill the buffer exactly", ReplyMode::Raw, std::string(31, 'a') + "\n", true, 32},
      {"raw: 32 characters fail without a further receive", ReplyMode::Raw, std::string(40, 'a'), false, 32},
      {"raw: a zero byte is stored like any other", ReplyMode::Raw, std::string("\0\0OK\n", 5), true, 5},
      {"raw: CR gets no special treatment", ReplyMode::Raw, "\r\r\r\n", true, 4},
      {"line: 30 characters, CR and LF", ReplyMode::Line, std::string(30, 'a') + "\r\n", true, 32},
      {"line: 31 characters, CR fails as the 32nd byte", ReplyMode::Line, std::string(31, 'a') + "\r\n", false, 32},
      {"line: 31 characters and LF", ReplyMode::Line, std::string(31, 'a') + "\n", true, 32},
      {"line: leading zero bytes use no position", ReplyMode::Line, std::string(40, '\0') + std::string(30, 'a') + "\r\n",
       true, 72},
      {"line: a later zero byte ends the line", ReplyMode::Line, std::string("ab\0cd", 5), true, 3},
      {"line: the source ends mid-line", ReplyMode::Line, "WRITE O", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBytes in(c.bytes);
    ReplyBuffer buffer;
    // The count tells the failures apart: 40 raw characters stop at 32 with 8 still unread, while
    // WRITE O runs out of bytes at 7.
    EXPECT_EQ(ReadReply(buffer, c.mode, in), c.ok);
    EXPECT_EQ(in.taken, c.taken);
  }
}

TEST(ReplyBegins, ComparesThePrefixTheLineModeLeaves) {
  ReplyBuffer buffer;
  ScriptedBytes first("WRITE START\r\n");
  ASSERT_TRUE(ReadReply(buffer, ReplyMode::Line, first));
  // A shorter later line: the CR stored as zero hides the old text behind it.
  ScriptedBytes second("WRITE\r\n");
  ASSERT_TRUE(ReadReply(buffer, ReplyMode::Line, second));
  // Position 5 now holds zero where both longer texts have a space, so neither matches although
  // START may still lie behind it.
  EXPECT_FALSE(ReplyBegins(buffer, "WRITE START"));
  EXPECT_FALSE(ReplyBegins(buffer, "WRITE OK"));
  ScriptedBytes third("WRITE OK, 12 s\r\n");
  ASSERT_TRUE(ReadReply(buffer, ReplyMode::Line, third));
  EXPECT_TRUE(ReplyBegins(buffer, "WRITE OK"));
}

}  // namespace
