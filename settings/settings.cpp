#include "settings/settings.h"

#include <cstdio>
#include <cstring>

#include "platform/profile.h"
#include "platform/system.h"

namespace {

const char kSection[] = "NETWORK";
const char* const kKeys[4] = {"ADDR0", "ADDR1", "ADDR2", "ADDR3"};
const char kFileName[] = "TAVOLoadwright.ini";

// The characters a UTF-8 path takes in the window's buffers (UTF-16 units:
// a character past U+FFFF takes two).
std::size_t PathCharacters(const char* utf8) {
  std::size_t count = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(utf8); *c != 0; ++c) {
    if ((*c & 0xC0) != 0x80) ++count;  // a lead byte
    if ((*c & 0xF8) == 0xF0) ++count;  // four bytes: a surrogate pair
  }
  return count;
}

}  // namespace

void BuildSettingsPath(const char* executablePath, char (&path)[platform::kPathSize]) {
  path[0] = '\0';
  char directory[platform::kPathSize];
  const std::size_t length = std::strlen(executablePath);
  if (length >= sizeof directory || PathCharacters(executablePath) >= platform::kPathChars) return;
  std::memcpy(directory, executablePath, length + 1);
  // Cut before the last separator; a bare file name keeps itself as the directory.
  char* last = std::strrchr(directory, platform::kPathSeparator);
  if (last != nullptr) *last = '\0';
  char joined[2 * platform::kPathSize];
  std::snprintf(joined, sizeof joined, "%s%c%s", directory, platform::kPathSeparator, kFileName);
  const std::size_t joinedLength = std::strlen(joined);
  if (joinedLength >= platform::kPathSize || PathCharacters(joined) >= platform::kPathChars) return;
  std::memcpy(path, joined, joinedLength + 1);
}

void BuildSettingsPath(char (&path)[platform::kPathSize]) {
  char executable[platform::kPathSize];
  if (!platform::ExecutablePath(executable, sizeof executable)) {
    path[0] = '\0';
    return;
  }
  BuildSettingsPath(executable, path);
}

Octets LoadSettings(const char* path) {
  Octets octets = kDefaultAddress;
  if (path[0] == '\0') return octets;
  for (int i = 0; i < 4; ++i)
    octets.value[i] = static_cast<std::uint8_t>(platform::ProfileReadInt(kSection, kKeys[i], kDefaultAddress.value[i], path));
  return octets;
}

bool SaveSettings(const char* path, const Octets& octets) {
  if (path[0] == '\0') return false;
  char texts[4][4];
  platform::ProfileEntry entries[4];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(texts[i], sizeof texts[i], "%d", octets.value[i]);
    entries[i] = platform::ProfileEntry{kKeys[i], texts[i]};
  }
  // One write of all four: a file cut part-way would give an address nobody typed.
  return platform::ProfileWrite(kSection, entries, 4, path);
}
