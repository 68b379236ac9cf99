// How bytes from outside reach a terminal, a log and the record: no control
// byte of any kind gets through, and what is shown reads back as the bytes.
#include "tools/common/escape.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tools/common/utf8.h"

namespace {

// The escapes read back, by their own plain rules.
std::string Unescaped(const std::string& shown) {
  std::string out;
  // The index moves inside the body too: each escape advances it to its own last character, and
  // the loop's step then passes that.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    // A backslash with nothing after it makes at() throw, so a cut escape fails the test instead
    // of reading past the end.
    const char e = shown.at(++i);
    if (e == 'x') {
      // Two hex digits of either case are one byte: \x1b gives 27.
      out += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Any other character stands for itself, which covers the escaped backslash and quote.
      out += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
    }
  }
  return out;
}

TEST(Escaped, EveryByteIsShownSafelyAndReadsBack) {
  const struct {
    const char* name;
    EscapeRules rules;
  } cases[] = {
      {"plain", {}},
      {"high bytes kept", {true, false, false, 0}},
      {"quoted", {false, true, false, 0}},
      {"line ends", {false, false, true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned byte = 0; byte < 256; ++byte) {
      SCOPED_TRACE(byte);
      const std::string one(1, static_cast<char>(byte));
      // The brackets show that the neighbours are left alone, and they keep a lone 0xC2 from
      // having a continuation byte after it.
      const std::string shown = Escaped("<" + one + ">", c.rules);
      EXPECT_EQ(Unescaped(shown), "<" + one + ">");
      // A backslash is escaped under all the rules, or a literal \n in the text would read back as
      // a line end.
      const bool printable = byte >= 0x20 && byte < 0x7F && byte != '\\' && !(c.rules.quoted && byte == '"');
      // Kept high bytes are never C1 controls, which 8-bit terminals obey.
      const bool kept = printable || (c.rules.keepHighBytes && byte >= 0xA0);
      // This holds both ways: escaping too much fails as well as too little. With high bytes kept,
      // 0x9B must change and 0xE9 must not.
      EXPECT_EQ(shown == "<" + one + ">", kept);
      for (char s : shown) {
        const unsigned char u = static_cast<unsigned char>(s);
        EXPECT_TRUE((u >= 0x20 && u < 0x7F) || (c.rules.keepHighBytes && u >= 0xA0)) << shown;
      }
    }
  }
  EXPECT_EQ(Escaped("\x1b]0;X\x07"), "\\x1b]0;X\\x07");
  EXPECT_EQ(Escaped("a\"b\\", {false, true, false, 0}), "a\\\"b\\\\");
  // The loop above would accept \x0d\x0a as well, since both forms read back alike; this pins the
  // short one.
  EXPECT_EQ(Escaped("VER\r\n", {false, false, true, 0}), "VER\\r\\n");
}

// With the high bytes kept, UTF-8 stays as it is but for its C1 controls.
TEST(Escaped, KeptUtf8LosesOnlyItsC1Controls) {
  const EscapeRules kept{true, false, false, 0};
  // C2 80 to C2 9F encode U+0080 to U+009F, and both bytes are escaped. The first literal is split
  // because \x9B would otherwise take the 2 as another hex digit.
  const struct {
    const char* name;
    std::string bytes, shown;
  } cases[] = {
      {"CSI in UTF-8", "a\xC2\x9B" "2J", "a\\xc2\\x9b2J"},
      {"the first and last C1", "\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
      {"past C1", "\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80"},
      {"a Latin-1 byte alone", "caf\xE9", "caf\xE9"},
      {"a lead byte at the end", "x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.bytes, kept), c.shown);
  }
}

TEST(Escaped, ALongTextIsCutWithItsLengthSaid) {
  // The length given is that of the whole text, not of what was cut off. A text of exactly the
  // limit stays whole.
  EXPECT_EQ(Escaped("abcde", {false, false, false, 3}), "abc... (5 bytes)");
  EXPECT_EQ(Escaped("abc", {false, false, false, 3}), "abc");
  EXPECT_EQ(Escaped("ab", {false, false, false, 3}), "ab");
  EXPECT_EQ(Escaped("abcde"), "abcde");
}

// Every code point as UTF-8: C0, DEL and C1 are written \xNN, nothing else changes.
TEST(ForTerminal, OnlyControlCharactersOfEveryKindAreEscaped) {
  for (unsigned code = 0; code <= 0x10FFFF; ++code) {
    // Surrogates have no UTF-8 encoding.
    if (code >= 0xD800 && code < 0xE000) continue;
    std::string text;
    AppendUtf8(text, code);
    // A C1 control is two bytes here but is shown by its code point: C2 9B becomes \x9b, where
    // Escaped writes \xc2\x9b.
    const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
    char expected[16];
    std::snprintf(expected, sizeof expected, "\\x%02x", code);
    const std::string shown = ForTerminal("a" + text + "b");
    if (control ? shown != "a" + std::string(expected) + "b" : shown != "a" + text + "b") {
      ADD_FAILURE() << "U+" << std::hex << code << " shown as " << shown;
      // One failure is enough; a broken range could otherwise report thousands.
      break;
    }
  }
  // A lead byte of a C1 control at the end, or before no continuation, is no control.
  EXPECT_EQ(ForTerminal("x\xC2"), "x\xC2");
  // The first C2 is passed over alone, so the second can still pair with 9B.
  EXPECT_EQ(ForTerminal("\xC2\xC2\x9B"), "\xC2\\x9b");
}

TEST(AsUtf8, OnlyWhatIsNotUtf8IsEscaped) {
  const struct {
    const char* name;
    std::string bytes, text;
    bool escaped;
  } cases[] = {
      {"ASCII and UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", false},
      {"past the last code point", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", true},
      {"a byte no sequence starts with", "a\xFF" "b", "a\\xFFb", true},
      {"an overlong NUL", "\xC0\x80", "\\xC0\\x80", true},
      {"an overlong slash in three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF", true},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", true},
      {"the last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", false},
      {"cut at the end", "a\xE2\x82", "a\\xE2\\x82", true},
      {"a continuation alone", "\x80", "\\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the wrong answer catches a call that leaves the flag unset.
    bool escaped = !c.escaped;
    EXPECT_EQ(AsUtf8(c.bytes, escaped), c.text);
    EXPECT_EQ(escaped, c.escaped);
  }
}

// Every code point's encoding is one whole sequence, of the length UTF-8 gives it.
TEST(Utf8, EveryCodePointEncodesAsOneSequence) {
  for (unsigned code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code < 0xE000) continue;
    std::string text;
    AppendUtf8(text, code);
    // One to three bytes carry 7, 11 and 16 bits: U+07FF takes two, U+0800 three.
    const std::size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    // The added x shows that the length ends with the sequence, not with the string.
    if (text.size() != length || Utf8SequenceLength(text + "x", 0) != length) {
      ADD_FAILURE() << "U+" << std::hex << code;
      break;
    }
  }
}

TEST(Windows1252ToUtf8, EachByteIsOneCharacterAsWindowsReadsIt) {
  // 0x80 to 0x9F is where Windows-1252 leaves Latin-1: 0x80 is U+20AC, so E2 82 AC. Unassigned
  // bytes such as 0x81 keep their number as a code point, C2 81.
  const struct {
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {0x41, "A"},          {0x7F, "\x7F"},         {0x80, "\xE2\x82\xAC"},  {0x81, "\xC2\x81"},
      {0x8A, "\xC5\xA0"},   {0x8D, "\xC2\x8D"},     {0x8F, "\xC2\x8F"},      {0x90, "\xC2\x90"},
      {0x92, "\xE2\x80\x99"}, {0x99, "\xE2\x84\xA2"}, {0x9D, "\xC2\x9D"},    {0x9F, "\xC5\xB8"},
      {0xA0, "\xC2\xA0"},   {0xE9, "\xC3\xA9"},     {0xFF, "\xC3\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Windows1252ToUtf8(std::string(1, static_cast<char>(c.byte))), c.utf8) << int(c.byte);
  // The table samples the values; this checks all 256 bytes, but only that each gives a single
  // whole sequence.
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string text = Windows1252ToUtf8(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(Utf8SequenceLength(text, 0), text.size()) << byte;
  }
}

}  // namespace
