#include "recorded_package.h"

#include <cstdio>

#include "package/format.h"
#include "package/loader.h"
#include "package/seen_load.h"
#include "tools/common/escape.h"

namespace update {
namespace {

unsigned LittleEndian16(const std::uint8_t* b) { return unsigned{b[0]} | (unsigned{b[1]} << 8); }

}  // namespace

bool LoadRecorded(const std::string& path, UpdateJob& job, CapturedView& view, PackageRecord& record,
                  std::string& error) {
  std::string openReason;
  SeenPackage seen;
  // Opened so that other readers (a second run) may read it and no writer change it.
  const LoadResult loaded =
      LoadPackageSeen(job, path.c_str(), view, platform::FileSharing::Readers, seen, nullptr, &openReason);
  if (!loaded.Ok()) {
    error = loaded.Text();
    if (loaded.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) error += " (" + openReason + ")";
    return false;
  }
  record.digest = seen.digest;
  record.bytes = seen.bytes;
  record.path = AsUtf8(path, record.pathEscaped);
  // The version text as the window shows it: the VersionString slot, up to its first zero byte.
  const ComponentSlot& versionSlot = job.slots[kVersionStringSlot];
  std::string text;
  for (std::uint32_t i = 0; i < versionSlot.length && versionSlot.data[i] != 0; ++i)
    text.push_back(static_cast<char>(versionSlot.data[i]));
  record.version = Windows1252ToUtf8(text);
  const std::uint8_t* date = seen.header + PackageFormat::Offset::kDate;
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02uT%02u:%02u:%02u", LittleEndian16(date), LittleEndian16(date + 2),
                LittleEndian16(date + 6), LittleEndian16(date + 8), LittleEndian16(date + 10),
                LittleEndian16(date + 12));
  record.buildDate = iso;
  return true;
}

}  // namespace update
