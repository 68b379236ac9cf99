// Files the command-line tools write and read by name: a record appended one
// whole line at a time, a file written from its start, folders, and a small
// text file read whole. Names are UTF-8; on Windows they go through the wide
// calls, so that a name in any language is the name on disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// A run record, appended to by many runs at once (of one or more tools):
// each line goes to the end of the file whole, while the other writers of
// ours wait; a line that cannot be written whole is taken back without
// touching any other writer's bytes.
class AppendingFile {
 public:
  virtual ~AppendingFile() = default;  // closes, and lets go of the run lock
  // Appends `bytes` whole, or leaves the file as it was before the call:
  // false, with the system's reason, when they could not all be written.
  virtual bool AppendWhole(const std::string& bytes, std::string& error) = 0;
  // Flushes to the disk and closes; false, with the reason, when that failed.
  virtual bool Close(std::string& error) = 0;
  // Holds other runs off the record while this one is open: `exclusive` for
  // a run that decides by what the record holds, shared for one that only
  // appends. Tries every tenth of a second until `waitMilliseconds` pass.
  virtual RunLock LockRun(bool exclusive, unsigned waitMilliseconds, const std::atomic<bool>& stop) = 0;
  // Reads up to `count` bytes at `offset`; `got` is 0 at the end.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::string& error) = 0;
};

// Opens the regular file `path` for appending, creating it when missing
// (never waiting on a FIFO or a device, which are refused); null with the reason.
std::unique_ptr<AppendingFile> OpenForAppending(const std::string& path, std::string& error);

class WritingFile {
 public:
  virtual ~WritingFile() = default;  // closes
  virtual bool Write(const void* data, std::size_t size, std::string& error) = 0;
  // Closes; false, with the reason, when what was written may not be kept.
  virtual bool Close(std::string& error) = 0;
};

// Creates `path` (emptied when it exists); null with the reason.
std::unique_ptr<WritingFile> CreateWriting(const std::string& path, std::string& error);

// Makes `path` and the folders above it, as mkdir -p; false with the reason.
bool MakeDirectories(const std::string& path, std::string& error);

void RemoveFile(const std::string& path);

// Opens the regular file `path` for reading while others read and append to
// it (a run record); null with the reason. Never waits on a FIFO or a device.
std::unique_ptr<RawFile> OpenSharedForReading(const std::string& path, std::string& error);

// Reads a regular file whole, at most `limit` bytes; anything else (a FIFO, a
// device or a folder, never waited on), a larger file or a failed read give
// false with the reason.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error);

// Whether a file could be written at `path` without writing it: it is a
// file we may write, or it is missing and its folder is there for us to
// write in. False with the reason.
bool CanWriteFile(const std::string& path, std::string& error);

// Whether `path` names anything at all (a dangling link counts).
bool PathExists(const std::string& path);
// Whether `path` names something that is no regular file (a FIFO, a device,
// a folder), found without opening it.
bool IsSpecialFile(const std::string& path);

// "64 KiB", "1 MiB": a limit as the messages say it.
inline std::string SizeText(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace platform
