// Files the command-line tools write and read by name: a record appended one
// whole line at a time, a file written from its start, folders, and a small
// text file read whole. Names are UTF-8; on Windows they go through the wide
// calls, so that a name in any language is the name on disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class AppendingFile {
 public:
  virtual ~AppendingFile() = default;  // closes
  // Appends `bytes` whole, or leaves the file as it was before the call:
  // false, with the system's reason, when they could not all be written.
  virtual bool AppendWhole(const std::string& bytes, std::string& error) = 0;
  // Flushes to the disk and closes; false, with the reason, when that failed.
  virtual bool Close(std::string& error) = 0;
};

// Opens `path` for appending, creating it when missing; null with the reason.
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

// Reads a file (or a pipe) whole, at most `limit` bytes; a folder, a larger
// file or a failed read give false with the reason.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string& content, std::string& error);

}  // namespace platform
