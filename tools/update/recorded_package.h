// The package as tavo-update's record states it: loaded as the window loads
// it, and in the same single pass over the file its SHA-256 and its header's
// data (the version text and the build date, not the captions).
#pragma once

#include <cstdint>
#include <string>

#include "package/captured_view.h"
#include "package/update_job.h"
#include "platform/signature.h"

namespace update {

struct PackageRecord {
  std::string path;           // valid UTF-8: bytes that are not are written \xNN
  bool pathEscaped = false;   // the path held such bytes
  std::string version;        // the version text, read as Windows-1252
  std::string buildDate;      // ISO 8601, "2026-12-16T10:20:30"
  platform::Digest digest{};  // SHA-256 of the whole file
  std::uint64_t bytes = 0;
  std::string signedBy;       // the signer's fingerprint; empty when no keys were given
};

// Loads `path` into `job` (shared with other readers, as every tool opens a
// package); false with the message the loader gives (an open error with the
// system's reason).
bool LoadRecorded(const std::string& path, UpdateJob& job, CapturedView& view, PackageRecord& record,
                  std::string& error);

// The same for a run that writes nothing (a dry run): the package checked by
// the same steps and hashed in the same pass, but never held in memory.
bool CheckRecorded(const std::string& path, CapturedView& view, PackageRecord& record, std::string& error);

}  // namespace update
