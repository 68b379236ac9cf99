#include "device/address.h"

#include <cstdio>

namespace {

enum class Parsed { kAddress, kNone, kLeadingZero, kTooLarge };

Parsed Parse(const std::string& text, std::uint8_t octets[4]) {
  std::uint8_t parsed[4];
  std::size_t at = 0;
  Parsed fault = Parsed::kAddress;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return Parsed::kNone;
      ++at;
    }
    const std::size_t first = at;
    unsigned value = 0;
    // Reads up to four digits, so that 1234 is seen as too long and `value` stays at most 9999.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 4) {
      value = value * 10 + unsigned(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0 || digits > 3) return Parsed::kNone;
    // The shape is an address's; what is wrong with a part is said once the whole is read.
    if (fault == Parsed::kAddress && digits > 1 && text[first] == '0') fault = Parsed::kLeadingZero;
    if (fault == Parsed::kAddress && value > 255) fault = Parsed::kTooLarge;
    // 256 would become 0 here, but `fault` then keeps it from being copied out.
    parsed[part] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return Parsed::kNone;
  if (fault != Parsed::kAddress) return fault;
  // The caller's octets change only when the whole text is good.
  for (int i = 0; i < 4; ++i) octets[i] = parsed[i];
  return Parsed::kAddress;
}

}  // namespace

bool ParseAddress(const std::string& text, std::uint8_t octets[4]) { return Parse(text, octets) == Parsed::kAddress; }

std::string AddressFault(const std::string& text) {
  std::uint8_t octets[4];
  switch (Parse(text, octets)) {
    case Parsed::kAddress: return "";
    case Parsed::kLeadingZero: return "a part with a leading zero is ambiguous";
    case Parsed::kTooLarge: return "a part above 255";
    case Parsed::kNone: break;
  }
  return "not an IPv4 address";
}

bool IsDeviceAddress(const std::uint8_t octets[4]) {
  const bool none = octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0;
  const bool all = octets[0] == 255 && octets[1] == 255 && octets[2] == 255 && octets[3] == 255;
  return !none && !all;
}

std::string FormatAddress(const std::uint8_t octets[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return text;
}
