/*
 * Checks and writes UTF-8. A lead byte sets the length of its sequence and the range allowed for
 * the second byte, which is enough to reject every malformed form; later bytes need only be
 * continuation bytes.
 */
#include "tools/common/utf8.h"

std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  if (p >= end) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Below A0 the value would fit in two bytes: E0 9F BF is an overlong 7FF, while E0 A0 80 is
    // the first valid one, 800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return length;
}

std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return Utf8SequenceLength(bytes + i, bytes + text.size());
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+00E9 gives C3 (C0 with its top bits, 3), then A9 (80 with its low six, 29).
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
