// Packages for tests, built with the package tool's own code.
#pragma once

#include <string>
#include <vector>

#include "package/package_writer.h"

inline PackageContents SamplePackage() {
  PackageContents contents;
  contents.software = {'a', 'b', 'c'};
  contents.fpga = {0x10, 0x20, 0x30, 0x40};
  contents.versionField = "1.2";
  contents.date = BuildDate{2010, 9, 9, 18, 5, 3};
  return contents;
}

inline std::vector<std::uint8_t> Bytes(const PackageContents& contents) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  BuildPackage(contents, bytes, error);
  return bytes;
}

// `count` bytes of a repeating, position-dependent pattern.
inline std::vector<std::uint8_t> Pattern(std::size_t count, unsigned seed = 7) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return bytes;
}
