// The device's address, kept between runs in "TAVOLoadwright.ini" beside the
// executable, section "NETWORK", keys ADDR0 to ADDR3. Read when the main
// window opens and written when it is destroyed (and at the end of the
// session, when Windows ends it); never reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

struct Octets {
  std::uint8_t value[4];
};

constexpr Octets kDefaultAddress = {{192, 168, 0, 9}};

// Builds the settings path beside `executablePath` (UTF-8) into `path`. When
// the joined path would not fit in 511 characters (UTF-16 units, as the
// window counts them), `path` is left empty: no file is read and none is written.
void BuildSettingsPath(const char* executablePath, char (&path)[platform::kPathSize]);
// The same, beside the running executable.
void BuildSettingsPath(char (&path)[platform::kPathSize]);

Octets LoadSettings(const char* path);
// Writes the four keys at once: the file then holds the old address or the
// new one, never a mix. False when it could not be written, which the
// window does not report (the address is then simply not kept).
bool SaveSettings(const char* path, const Octets& octets);
