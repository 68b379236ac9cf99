#include "device/address.h"

#include <cstdio>

bool ParseAddress(const std::string& text, std::uint8_t octets[4]) {
  std::uint8_t parsed[4];
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + unsigned(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    parsed[part] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return false;
  for (int i = 0; i < 4; ++i) octets[i] = parsed[i];
  return true;
}

std::string FormatAddress(const std::uint8_t octets[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return text;
}
