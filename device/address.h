// Dotted IPv4 addresses as four octets, first octet first.
#pragma once

#include <cstdint>
#include <string>

// Parses "a.b.c.d" with each part a decimal number from 0 to 255.
bool ParseAddress(const std::string& text, std::uint8_t octets[4]);
std::string FormatAddress(const std::uint8_t octets[4]);
inline bool IsLoopback(const std::uint8_t octets[4]) { return octets[0] == 127; }
