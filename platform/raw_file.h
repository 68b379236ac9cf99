// Raw file access for reading a package: opened read-only and not shared
// with other programs while it is open; closed when the object is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class RawFile {
 public:
  virtual ~RawFile() = default;

  // The file's size in bytes. False, with the system's error text, on failure.
  virtual bool Size(std::uint64_t& size, std::string& error) = 0;

  // Reads up to `count` bytes at the current position and advances it.
  // `got` is below `count` only at the end of the file. False, with the
  // system's error text, when the file system fails the read.
  virtual bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) = 0;
};

// Who else may open the file while it is read.
enum class FileSharing {
  None,     // nobody (the window's open of a package)
  Readers,  // other readers, never a writer (the tools: two runs may read one package)
};

// Opens `path` (UTF-8) for reading only, without sharing. Null when the file
// does not exist, cannot be accessed, is not a plain file (a directory, a FIFO,
// a device: never waited on), or another program holds it.
std::unique_ptr<RawFile> OpenRawFileForReading(const char* path);
// The same, with the system's reason when it fails (for the tools' messages).
std::unique_ptr<RawFile> OpenRawFileForReading(const char* path, std::string& reason,
                                               FileSharing sharing = FileSharing::None);

}  // namespace platform
