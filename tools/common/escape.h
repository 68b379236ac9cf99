// Bytes from outside (a package's captions, what a device or a user sent)
// shown on one line of a terminal or a log, so that no byte can move the
// cursor or clear the screen: one rule for every tool.
#pragma once

#include <cstddef>
#include <string>

struct EscapeRules {
  bool keepHighBytes = false;  // bytes past ASCII as they are (a path's own UTF-8)
  bool quoted = false;         // a double quote escaped too (the text stands in quotes)
  bool lineEnds = false;       // CR and LF as \r and \n (a protocol line)
  std::size_t most = 0;        // more bytes than this are cut, with their count said; 0: none
};

// Printable ASCII as it is, a backslash as \\, every other byte as \xNN.
std::string Escaped(const std::string& bytes, const EscapeRules& rules = {});
