// Files the command-line tools write and read by name: a file written from
// its start, folders, and a small text file read whole (the run record is
// record_file.h's). Names are UTF-8; on Windows they go through the wide
// calls, so that a name in any language is the name on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/raw_file.h"

namespace platform {

class WritingFile {
 public:
  virtual ~WritingFile() = default;  // closes
  virtual bool Write(const void* data, std::size_t size, std::string& error) = 0;
  // Closes; false, with the reason, when what was written may not be kept.
  virtual bool Close(std::string& error) = 0;
};

// A folder that files are written into by name, held open: its files and
// subfolders are made without following a link at their last step (a link
// there, dangling or not, is refused), and only a file of the caller's own
// is written over. Any thread.
class WritingFolder {
 public:
  virtual ~WritingFolder() = default;
  // The folder's path as given, and `name` in it, for messages.
  virtual std::string PathOf(const std::string& name) const = 0;
  // Creates the file `name` (one component), or empties it when it is a
  // regular file of the caller's; null with the reason.
  virtual std::unique_ptr<WritingFile> Create(const std::string& name, std::string& error) = 0;
  virtual void Remove(const std::string& name) = 0;
  // The folder `name` in this one, made when missing, by the rules of
  // OpenWritingFolder; null with one line naming it.
  virtual std::unique_ptr<WritingFolder> Subfolder(const std::string& name, std::string& error) = 0;
};

// Writes `bytes` over the existing regular file `path` from its start and
// cuts it there, keeping the file itself (its owner, its access list): a
// file that we may change in a folder where we may make none. Never
// creates it, never follows a link, never waits on a FIFO; false with the reason.
bool OverwriteInPlace(const std::string& path, const std::string& bytes, std::string& error);

// The folder `path` to write files into, made (with the folders above it)
// when missing. Refused, with one line naming it, where another user could
// change what is in it: on Linux a folder that is not the caller's or
// root's, or that group or others may write without the sticky bit. On
// Windows the access list is not looked at: there a name in the folder that
// leads elsewhere (a reparse point, or under Wine a Unix link) is refused.
std::unique_ptr<WritingFolder> OpenWritingFolder(const std::string& path, std::string& error);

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
