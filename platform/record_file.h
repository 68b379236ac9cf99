// The run record's file (--log): appended to by many runs at once, and read
// back as the site's memory, so it counts only where no one but its writers
// could have written it. Its folder and the file itself are owned by the
// caller or the administrator (root; on Windows also Administrators or
// SYSTEM) and may be written by no one else; the file is never a link (a
// reparse point on Windows), never created through one, and made readable by
// its owner's group at most (0640; on Windows its owner, SYSTEM and
// Administrators). Each check is made on the opened descriptor (handle).
//
// The runs' locks live in a file of their own beside the record, PATH.lock,
// which no rotation renames and only the record's writers may open (0600):
// a reader of the record cannot hold a run off, and a rename of the record
// cannot let two runs write one site at once. A run whose record is rotated
// under it (renamed and made anew, or cut to nothing) goes on in the file
// the name now names, starting it with the line given to SetFirstLine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/raw_file.h"

namespace platform {

// How long a run waits for another that holds the record, and what it got.
enum class RunLock {
  Held,     // held until the file is closed
  Busy,     // another run held it for the whole wait
  Stopped,  // the stop flag was raised while waiting
  None,     // the file system keeps no locks: held by nobody
};

class AppendingFile {
 public:
  virtual ~AppendingFile() = default;  // closes, and lets go of the run lock
  // Appends `bytes` whole, or leaves the file as it was before the call:
  // false, with the reason, when they could not all be written. Other
  // writers of ours wait meanwhile (as long as the run's lock wait at most).
  virtual bool AppendWhole(const std::string& bytes, std::string& error) = 0;
  // Puts what was appended on the disk, so that a power cut keeps it; false,
  // with the reason, when that failed.
  virtual bool Sync(std::string& error) = 0;
  // Flushes to the disk and closes; false, with the reason, when that failed.
  virtual bool Close(std::string& error) = 0;
  // Holds other runs off the record while this one is open: `exclusive` for
  // a run that decides by what the record holds, shared for one that only
  // appends. Tries every tenth of a second until `waitMilliseconds` pass
  // (calling `waiting` once when the first try finds the record held), or
  // ends at once when `stop` is raised; later appends wait no longer for
  // another writer's line. Once held, the record is the file its name names
  // then (a rotation may have made a new one while this run waited).
  virtual RunLock LockRun(bool exclusive, unsigned waitMilliseconds, const std::atomic<bool>& stop,
                          const std::function<void()>& waiting) = 0;
  // Reads up to `count` bytes at `offset` of the file open now; `got` is 0 at the end.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::string& error) = 0;
  // The line (with its line end) that starts any file the record moves on
  // to after a rotation, so that each file stands alone.
  virtual void SetFirstLine(const std::string& line) = 0;
};

// Opens (or makes, 0640) the record `path` for appending, with its lock
// file; null with the reason (one line: the system's words, or why the
// record or its folder is not one no one else could have written).
std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error);

// Opens the record `path` to read it as the site's memory, by the same
// checks (nothing is made); null with the reason.
std::unique_ptr<RawFile> OpenRecordForReading(const std::string& path, std::string& error);

// Whether a record may be made at `path`: its folder passes the checks
// (said for a dry run, which makes none). False with the reason.
bool CheckRecordFolder(const std::string& path, std::string& error);

// Whether a run holds the record `path` now (its lock taken by a live
// process), asked without taking the lock for more than an instant. False
// when none does, and when this user may not open the lock file to ask.
bool RunHoldsRecordLock(const std::string& path);

}  // namespace platform
