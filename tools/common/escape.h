// Bytes from outside (a package's captions, what a device or a user sent)
// shown on one line of a terminal or a log, so that no byte can move the
// cursor or clear the screen: one rule for every tool.
#pragma once

#include <cstddef>
#include <string>

#include "tools/common/utf8.h"

struct EscapeRules {
  bool keepHighBytes = false;  // bytes past ASCII as they are (a path's own UTF-8), but for C1 controls
  bool quoted = false;         // a double quote escaped too (the text stands in quotes)
  bool lineEnds = false;       // CR and LF as \r and \n (a protocol line)
  std::size_t most = 0;        // more bytes than this are cut, with their count said; 0: none
};

// Printable ASCII as it is, a backslash as \\, every other byte as \xNN
// (with keepHighBytes, but for C1 controls: a UTF-8 one's two bytes, and a
// byte from 80 to 9F that is no part of UTF-8).
std::string Escaped(const std::string& bytes, const EscapeRules& rules = {});

// Bytes that are not part of well-formed UTF-8 written as \xNN, so that the
// text is valid UTF-8; `escaped` says it happened.
std::string AsUtf8(const std::string& bytes, bool& escaped);

// A package's version bytes as characters, one each, read as Windows-1252
// (the five bytes it leaves undefined as U+0081, U+008D, U+008F, U+0090 and
// U+009D, as Windows reads them): one conversion for every build's record.
std::string Windows1252ToUtf8(const std::string& bytes);

// UTF-8 text for a terminal line: control characters (C0, DEL and C1) as
// \xNN, so that none can move the cursor, set a title or break the line.
std::string ForTerminal(const std::string& utf8);
