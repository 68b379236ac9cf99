// Builds .tvf packages: the package tool writes them, and tests build their
// packages with the same code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/format.h"

struct BuildDate {
  unsigned year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct PackageContents {
  std::vector<std::uint8_t> software;
  std::vector<std::uint8_t> fpga;
  // Up to 8 bytes; shorter texts are padded with zero bytes.
  std::string versionField;
  BuildDate date;
};

// Field offsets, for tests that damage a built package on purpose.
namespace PackageOffset = PackageFormat::Offset;

// Day of the week, 0 for Sunday, of a date in the Gregorian calendar.
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day);
// True when the fields make a real date and time.
bool IsValidDate(const BuildDate& date);
// Parses "YYYY-MM-DD HH:MM:SS" into a valid date.
bool ParseBuildDate(const std::string& text, BuildDate& date);

constexpr std::size_t kPackageHeaderSize = PackageFormat::kHeaderSize;
constexpr std::uint64_t kMaxPackageSize = PackageFormat::kMaxPackageSize;

// The file size of a package with blocks of these lengths.
std::uint64_t PackageSize(std::uint64_t softwareLength, std::uint64_t fpgaLength);
// The 47-byte header: magic, marker, tag, version field (up to 8 bytes), date, total length.
std::vector<std::uint8_t> PackageHeader(const std::string& versionField, const BuildDate& date, std::uint32_t total);
// A block's 8-byte header: length and checksum, big-endian.
std::vector<std::uint8_t> BlockHeader(std::uint32_t length, std::uint32_t checksum);

// The whole package file; the total length field is the size of the result.
// Fails (false, with `error`) when the package would exceed 4 GiB.
bool BuildPackage(const PackageContents& contents, std::vector<std::uint8_t>& out, std::string& error);

void PutBigEndian32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
