#include "recorded_package.h"

#include <cstdio>

#include "package/format.h"
#include "package/loader.h"
#include "package/seen_load.h"
#include "tools/common/escape.h"

namespace update {
namespace {

unsigned LittleEndian16(const std::uint8_t* b) { return unsigned{b[0]} | (unsigned{b[1]} << 8); }

// The load's (or the check's) result as the record states it; false with the
// message the loader gives (an open error with the system's reason).
bool Recorded(const LoadResult& loaded, const std::string& openReason, const std::string& path,
              const SeenPackage& seen, const std::uint8_t* versionString, PackageRecord& record, std::string& error) {
  if (!loaded.Ok()) {
    error = loaded.Text();
    if (loaded.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) error += " (" + openReason + ")";
    return false;
  }
  record.digest = seen.digest;
  record.bytes = seen.bytes;
  record.path = AsUtf8(path, record.pathEscaped);
  // The version text as the window shows it: the VersionString slot, up to its first zero byte.
  std::string text;
  for (std::size_t i = 0; i < kVersionStringLength && versionString[i] != 0; ++i)
    text.push_back(static_cast<char>(versionString[i]));
  record.version = Windows1252ToUtf8(text);
  const std::uint8_t* date = seen.header + PackageFormat::Offset::kDate;
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02uT%02u:%02u:%02u", LittleEndian16(date), LittleEndian16(date + 2),
                LittleEndian16(date + 6), LittleEndian16(date + 8), LittleEndian16(date + 10),
                LittleEndian16(date + 12));
  record.buildDate = iso;
  return true;
}

}  // namespace

bool LoadRecorded(const std::string& path, UpdateJob& job, CapturedView& view, PackageRecord& record,
                  std::string& error) {
  std::string openReason;
  SeenPackage seen;
  // Opened so that other readers (a second run) may read it and no writer change it.
  const LoadResult loaded =
      LoadPackageSeen(job, path.c_str(), view, platform::FileSharing::Readers, seen, nullptr, &openReason);
  const PackageSummary summary = SummaryOf(job);
  return Recorded(loaded, openReason, path, seen, summary.versionString, record, error);
}

bool CheckRecorded(const std::string& path, CapturedView& view, PackageRecord& record, std::string& error) {
  std::string openReason;
  SeenPackage seen;
  PackageSummary summary;
  const LoadResult checked = CheckPackageSeen(path.c_str(), view, platform::FileSharing::Readers, seen, summary,
                                              nullptr, &openReason);
  return Recorded(checked, openReason, path, seen, summary.versionString, record, error);
}

}  // namespace update
