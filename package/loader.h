// Reads and checks a .tvf package: into the job's three slots for a write,
// or only checked, through one bounded buffer, by the same steps.
#pragma once

#include <functional>
#include <memory>
#include <cstring>
#include <string>

#include "package/update_job.h"
#include "platform/raw_file.h"

// What the loader changes in the main window, and nothing else.
class PackageView {
 public:
  virtual ~PackageView() = default;
  virtual void SetPathCaption(const char* text) = 0;
  virtual void SetVersionCaption(const char* text) = 0;
  virtual void SetDateCaption(const char* text) = 0;
  virtual void SetThirdMarkCaption(const char* text) = 0;
  virtual void EnableUpdate(bool enabled) = 0;
  virtual void SetMark(int slot, StatusMark mark) = 0;
};

struct LoadResult {
  enum class Kind {
    Loaded,     // the package is ready
    Failed,     // a check failed: show `message`
    ReadError,  // the file system failed a read: show `systemError` with the stop icon
    Refused,    // the checks passed but a signature did not: show `refusal`
  };
  Kind kind = Kind::Loaded;
  const char* message = nullptr;
  std::string systemError;
  std::string refusal;

  bool Ok() const { return kind == Kind::Loaded; }
  // True when a check failed with this message (compared as text: one
  // literal may have many addresses).
  bool FailedWith(const char* text) const {
    return kind == Kind::Failed && message != nullptr && std::strcmp(message, text) == 0;
  }
  // What to show the user: the check's message or the system's error text.
  const char* Text() const {
    return kind == Kind::ReadError ? systemError.c_str() : kind == Kind::Refused ? refusal.c_str() : message;
  }
};

// The loader's messages, exactly as the user sees them.
namespace LoadMessage {
constexpr const char* kOpenError = "File open error";
constexpr const char* kTooSmall = "File size is too small";
constexpr const char* kReadError = "File read error";
constexpr const char* kKindError = "File kind error";
constexpr const char* kFormatError = "File format error";
constexpr const char* kSizeError = "File size error";
constexpr const char* kMemoryError = "Memory allocation error";
constexpr const char* kChecksumError = "Data check sum error";
}  // namespace LoadMessage

using RawFileOpener = std::function<std::unique_ptr<platform::RawFile>(const char* path)>;

// Runs on the UI thread, never while an update uses the job.
LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view);
// The same, with the file opened by `open` (tests inject faulty files).
LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open);
// The same; `beforeShown` runs once the loader's own checks have passed, with
// the file still open, before the package is shown or UPDATE enabled. What it
// returns, when not Loaded, is the load's result: no package.
LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open,
                       const std::function<LoadResult()>& beforeShown);

// What a package's check found, without its data: what the job's slots
// would hold after LoadPackage (lengths, checksums, the VersionString slot's
// bytes) and its phase, which changes only where a job's would (at the
// format marker). What the tools show and state of a package they never write.
struct PackageSummary {
  std::int32_t phase = UpdatePhase::None;
  std::uint32_t lengths[kSlotCount] = {};
  std::uint32_t checksums[kSlotCount] = {};
  std::uint8_t versionString[kVersionStringLength] = {};
};

bool operator==(const PackageSummary& a, const PackageSummary& b);
inline bool operator!=(const PackageSummary& a, const PackageSummary& b) { return !(a == b); }

// What a loaded job's slots and phase are, as a summary.
PackageSummary SummaryOf(const UpdateJob& job);

// Checks `path` exactly as LoadPackage does, step for step, with the same
// result and the same changes to `view` (and `beforeShown` run at the same
// step), but reads each block through one bounded buffer and keeps none:
// `summary` says what a load would hold (all empty after a failure, as the
// slots are). For what shows or hashes a package without writing it.
LoadResult CheckPackage(const char* path, PackageView& view, const RawFileOpener& open, PackageSummary& summary,
                        const std::function<LoadResult()>& beforeShown = nullptr);

// The window and the job as before any package: no slot filled, the
// captions and marks as at start, UPDATE disabled.
void ResetToNoPackage(UpdateJob& job, PackageView& view);

// The sum of the bytes, each unsigned, modulo 2^32.
std::uint32_t ByteSum(const std::uint8_t* data, std::size_t length);
