// The device's address, kept between runs in "TAVOLoadwright.ini" beside the
// executable, section "NETWORK", keys ADDR0 to ADDR3. Read once when the main
// window opens and written once when it is destroyed; never reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_job.h"

struct Octets {
  std::uint8_t value[4];
};

constexpr Octets kDefaultAddress = {{192, 168, 0, 9}};

// Builds the settings path beside `executablePath` (UTF-8) into `path`. When
// the joined path would not fit in 511 characters (UTF-16 units, as the
// window counts them), `path` is left empty: no file is read and none is written.
void BuildSettingsPath(const char* executablePath, char (&path)[kPathSize]);
// The same, beside the running executable.
void BuildSettingsPath(char (&path)[kPathSize]);

Octets LoadSettings(const char* path);
void SaveSettings(const char* path, const Octets& octets);
