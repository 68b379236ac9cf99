// Dotted IPv4 addresses as four octets, first octet first.
#pragma once

#include <cstdint>
#include <string>

// Parses "a.b.c.d" with each part a decimal number from 0 to 255, written
// without leading zeros (010 is 10 to some tools and 8 to others: no part
// of ours is read either way).
bool ParseAddress(const std::string& text, std::uint8_t octets[4]);

// Why `text` is no address ParseAddress takes, in words for a message:
// "a part with a leading zero is ambiguous", "a part above 255", or "not an
// IPv4 address"; empty when it is one.
std::string AddressFault(const std::string& text);

// A device can have this address: not 0.0.0.0 (no host) nor 255.255.255.255 (every host).
bool IsDeviceAddress(const std::uint8_t octets[4]);

std::string FormatAddress(const std::uint8_t octets[4]);
inline bool IsLoopback(const std::uint8_t octets[4]) { return octets[0] == 127; }
