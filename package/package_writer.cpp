/*
 * Turns two data blocks, a version text and a build date into the byte layout the loader reads.
 * BuildPackage bounds the total size first, writes a header carrying that total, then appends
 * software before FPGA, the order in which the loader reads them. The header functions also work
 * alone; their caller must then supply a total, lengths and checksums that match the data.
 */
#include "package/package_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/loader.h"

namespace {

void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void AppendLittleEndian16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendBlock(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& data) {
  // The cast loses nothing here, because BuildPackage has already refused totals that don't fit 32
  // bits.
  AppendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  AppendBigEndian32(out, ByteSum(data.data(), data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// The month indexes the table unchecked, so it must be 1 to 12.
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day) {
  static const unsigned offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the previous year, so that a leap day shifts just the dates
  // after it: 2000-01-01 gives 1999 + 499 - 19 + 4 + 0 + 1 = 2484, and 2484 % 7 = 6, a Saturday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

bool IsValidDate(const BuildDate& date) {
  static const unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which a month of 0 or 13 would take out of bounds.
  if (date.year < 1 || date.year > 9999 || date.month < 1 || date.month > 12) return false;
  unsigned days = monthDays[date.month - 1] + (date.month == 2 && IsLeapYear(date.year) ? 1 : 0);
  return date.day >= 1 && date.day <= days && date.hour < 24 && date.minute < 60 && date.second < 60;
}

bool ParseBuildDate(const std::string& text, BuildDate& date) {
  // Exactly "YYYY-MM-DD HH:MM:SS", digits where digits belong.
  static const char pattern[] = "dddd-dd-dd dd:dd:dd";
  // With the length fixed at 19, the pattern comparison and the field offsets below stay inside
  // the text.
  if (text.size() != sizeof pattern - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  auto number = [&](std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 10 + unsigned(text[at + i] - '0');
    return value;
  };
  BuildDate parsed{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
  if (!IsValidDate(parsed)) return false;
  // Assigned only after validation, so a failed parse leaves the caller's date unchanged.
  date = parsed;
  return true;
}

std::uint64_t PackageSize(std::uint64_t softwareLength, std::uint64_t fpgaLength) {
  // Two empty blocks still take 47 + 2 * 8 = 63 bytes.
  return PackageFormat::kHeaderSize + 2 * PackageFormat::kBlockHeaderSize + softwareLength + fpgaLength;
}

std::vector<std::uint8_t> PackageHeader(const std::string& versionField, const BuildDate& date, std::uint32_t total) {
  std::vector<std::uint8_t> out;
  out.reserve(kPackageHeaderSize);
  using namespace PackageFormat;
  out.insert(out.end(), kKindMagic, kKindMagic + kKindMagicSize);
  out.push_back(0);  // never examined by the loader
  out.push_back(kFormatMarker);
  out.insert(out.end(), kFormatTag, kFormatTag + kFormatTagSize);
  std::uint8_t version[kVersionFieldSize] = {};
  // A longer text is cut to eight bytes without an error.
  const std::size_t versionBytes = versionField.size() < kVersionFieldSize ? versionField.size() : kVersionFieldSize;
  std::copy_n(versionField.begin(), versionBytes, version);
  out.insert(out.end(), version, version + kVersionFieldSize);
  const BuildDate& d = date;
  AppendLittleEndian16(out, d.year);
  AppendLittleEndian16(out, d.month);
  // An invalid date is written as given with weekday 0, which keeps a bad month away from
  // DayOfWeek's table.
  AppendLittleEndian16(out, IsValidDate(d) ? DayOfWeek(d.year, d.month, d.day) : 0);
  AppendLittleEndian16(out, d.day);
  AppendLittleEndian16(out, d.hour);
  AppendLittleEndian16(out, d.minute);
  AppendLittleEndian16(out, d.second);
  AppendLittleEndian16(out, 0);  // milliseconds
  AppendBigEndian32(out, total);
  return out;
}

std::vector<std::uint8_t> BlockHeader(std::uint32_t length, std::uint32_t checksum) {
  std::vector<std::uint8_t> out;
  AppendBigEndian32(out, length);
  AppendBigEndian32(out, checksum);
  return out;
}

bool BuildPackage(const PackageContents& contents, std::vector<std::uint8_t>& out, std::string& error) {
  const std::uint64_t total = PackageSize(contents.software.size(), contents.fpga.size());
  // Compared in 64 bits before the total is narrowed; on failure `out` keeps its old contents.
  if (total > kMaxPackageSize) {
    error = "the package would be larger than 4 GiB";
    return false;
  }
  out = PackageHeader(contents.versionField, contents.date, static_cast<std::uint32_t>(total));
  out.reserve(static_cast<std::size_t>(total));
  AppendBlock(out, contents.software);
  AppendBlock(out, contents.fpga);
  return true;
}

// Overwrites four bytes in place and never grows the vector, so offset + 4 must not exceed its
// size.
void PutBigEndian32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<std::uint8_t>(value);
}
