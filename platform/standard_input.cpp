// Portable: standard input read whole into memory, for the tools that need
// a file's size of what came through a pipe.
#include <algorithm>
#include <cstring>

#include "platform/terminal.h"

namespace platform {
namespace {

class MemoryFile final : public RawFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Size(std::uint64_t& size, std::string&) override {
    size = bytes_.size();
    return true;
  }
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string&) override {
    got = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, got);
    position_ += got;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// Read in parts of this size.
constexpr std::size_t kPart = 1u << 20;

}  // namespace

bool ReadToEnd(RawFile& stream, std::uint64_t limit, std::string& content, std::string& error) {
  content.clear();
  for (;;) {
    const std::size_t at = content.size();
    content.resize(at + kPart);
    std::size_t got = 0;
    if (!stream.Read(&content[at], kPart, got, error)) return false;
    content.resize(at + got);
    if (content.size() > limit) {
      error = "it holds more than " + std::to_string(limit) + " bytes";
      return false;
    }
    if (got < kPart) return true;
  }
}

std::unique_ptr<RawFile> ReadIntoMemory(RawFile& stream, std::uint64_t limit, std::string& error) {
  std::string content;
  if (!ReadToEnd(stream, limit, content, error)) return nullptr;
  return std::make_unique<MemoryFile>(std::move(content));
}

}  // namespace platform
