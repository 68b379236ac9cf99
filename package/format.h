// The .tvf package format, stated once: the loader reads it and the package
// writer writes it. Multi-byte integers of the header and the block headers
// are big-endian, except the build date's sixteen-bit values (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace PackageFormat {

// The kind magic, compared byte for byte, then one byte never examined.
constexpr char kKindMagic[] = "QM-TAVOAAA";
constexpr std::size_t kKindMagicSize = 10;
constexpr std::size_t kKindFieldSize = 11;
constexpr std::uint8_t kFormatMarker = 0xFF;
constexpr char kFormatTag[] = "TAVOU00";
constexpr std::size_t kFormatTagSize = 7;
// Eight bytes; the text is the first seven, up to the first zero byte.
constexpr std::size_t kVersionFieldSize = 8;
constexpr std::size_t kVersionTextMax = 7;
// Year, month, day of week, day, hour, minute, second, milliseconds.
constexpr std::size_t kDateFieldSize = 16;
constexpr std::size_t kHeaderSize = 47;
// A block: its length and its checksum, then its data.
constexpr std::size_t kBlockHeaderSize = 8;

// Where each field begins.
namespace Offset {
constexpr std::size_t kKindMagic = 0;
constexpr std::size_t kFormatMarker = kKindFieldSize;
constexpr std::size_t kFormatTag = kFormatMarker + 1;
constexpr std::size_t kVersion = kFormatTag + kFormatTagSize;
constexpr std::size_t kDate = kVersion + kVersionFieldSize;
constexpr std::size_t kTotalLength = kDate + kDateFieldSize;
constexpr std::size_t kBlock1 = kTotalLength + 4;
static_assert(kBlock1 == kHeaderSize, "the header is 47 bytes");
}  // namespace Offset

// The total length field is 32 bits: no package is larger.
constexpr std::uint64_t kMaxPackageSize = 0xFFFFFFFFu;

}  // namespace PackageFormat
