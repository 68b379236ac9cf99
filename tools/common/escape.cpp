#include "tools/common/escape.h"

#include <cstdio>

std::string Escaped(const std::string& bytes, const EscapeRules& rules) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (rules.most != 0 && i == rules.most) {
      out += "... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || (rules.quoted && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (rules.lineEnds && (c == '\r' || c == '\n')) {
      out += c == '\r' ? "\\r" : "\\n";
    } else if ((c >= 0x20 && c < 0x7F) || (rules.keepHighBytes && c >= 0x80)) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}
