/*
 * Four independent conversions of byte strings, each walking its input once and building a new
 * string, with no state kept between calls. Escaped and AsUtf8 lean on Utf8SequenceLength to
 * decide how far to step, where 0 means the byte belongs to no well-formed sequence. ForTerminal
 * expects text that is UTF-8 already, such as the other two converters give.
 */
#include "tools/common/escape.h"

#include <cstdio>

#include "tools/common/utf8.h"

std::string Escaped(const std::string& bytes, const EscapeRules& rules) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The limit counts input bytes and is tested only between characters, so a sequence begun
    // before it is finished: with most 4, a three-byte character starting at byte 3 is still
    // copied whole.
    if (rules.most != 0 && i >= rules.most) {
      out += "... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || (rules.quoted && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (rules.lineEnds && (c == '\r' || c == '\n')) {
      out += c == '\r' ? "\\r" : "\\n";
    } else if (const std::size_t length = rules.keepHighBytes && c >= 0x80 ? Utf8SequenceLength(bytes, i) : 0;
               length > 1) {
      // UTF-8 as it is, but for the C1 controls (U+0080 to U+009F), CSI and OSC to many terminals.
      if (c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\x%02x\\x%02x", c, static_cast<unsigned char>(bytes[i + 1]));
        out += escaped;
      } else {
        out.append(bytes, i, length);
      }
      // The loop's own ++i steps over the last byte of the sequence.
      i += length - 1;
    } else if ((c >= 0x20 && c < 0x7F) || (rules.keepHighBytes && c >= 0xA0)) {
      out += static_cast<char>(c);  // printable ASCII, or a byte of another encoding that is no control in any
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// A backslash already in the input stays single, so the text alone cannot tell a written \xFF from
// an escaped byte; `escaped` can.
std::string AsUtf8(const std::string& bytes, bool& escaped) {
  std::string out;
  escaped = false;
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t length = Utf8SequenceLength(bytes, i)) {
      out.append(bytes, i, length);
      i += length;
      continue;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    out += text;
    escaped = true;
    // Only one byte is given up, so a good sequence right after a bad byte is still found.
    ++i;
  }
  return out;
}

std::string Windows1252ToUtf8(const std::string& bytes) {
  static const unsigned short kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (char c : bytes) {
    const unsigned byte = static_cast<unsigned char>(c);
    // Only 80 to 9F go through the table: byte 85 takes entry 5, U+2026, while E9 is already its
    // own code point, U+00E9.
    AppendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : byte);
  }
  return out;
}

// Unlike Escaped, this leaves backslashes alone and writes a C1 control as its code point, so the
// bytes C2 9B become \x9b.
std::string ForTerminal(const std::string& utf8) {
  std::string out;
  char escaped[8];
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      // A C1 control (U+0080 to U+009F): CSI and OSC to many terminals.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(utf8[i + 1]));
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
