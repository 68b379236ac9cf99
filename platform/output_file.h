// Writing a file that replaces another only when it is whole: the bytes go
// to a temporary file of its own, made exclusively beside the target (never
// following a link, never touching a file already there), and one rename
// puts it in the target's place. Until then the target is untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class OutputFile {
 public:
  virtual ~OutputFile() = default;  // removes the temporary file unless committed
  // Each false comes with the system's reason.
  virtual bool Write(const void* data, std::size_t size, std::string& error) = 0;
  virtual bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) = 0;
  // Flushes, closes and renames over the target.
  virtual bool Commit(std::string& error) = 0;
};

// Null, with the system's reason, when no temporary file can be made beside `target` (UTF-8).
std::unique_ptr<OutputFile> CreateReplacing(const std::string& target, std::string& error);

// From a signal or console handler: removes the temporary files not yet
// committed (only calls that are safe there).
void RemoveUncommittedOutputs();

}  // namespace platform
