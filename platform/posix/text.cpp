/*
 * Takes the command line's arguments and turns UTF-8 into the single-byte Windows-1252 text used
 * for windows. ToWindowText decodes one code point at a time and refuses the whole text at the
 * first that is malformed or has no byte.
 */
#include "platform/text.h"

#include <cstdint>

namespace platform {
namespace {

// The characters of Windows-1252 at 0x80 to 0x9F (0 where none).
constexpr std::uint16_t kHighControls[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// The next code point of `text` at `i`, or -1 for a malformed sequence.
long NextCodePoint(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte's high bits tell how many bytes follow; a stray continuation byte gives -1.
  int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) return -1;
  // Keeps the lead's payload bits. For E2 82 AC, extra is 2 and the mask 0x0F, leaving 2; the loop
  // then makes 0x82 and 0x20AC.
  long cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

}  // namespace

// Leaves out the program's name, so argc must be at least 1.
std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

bool ToWindowText(const std::string& utf8, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = NextCodePoint(utf8, i);
    if (cp < 0) return false;
    // In these ranges the byte equals the code point.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      bytes.push_back(static_cast<char>(cp));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32; ++k)
      if (kHighControls[k] != 0 && kHighControls[k] == cp) found = k;
    if (found < 0) return false;
    // The table's position gives the byte: 0x20AC is at 0 and becomes 0x80.
    bytes.push_back(static_cast<char>(0x80 + found));
  }
  return true;
}

}  // namespace platform
