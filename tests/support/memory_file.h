// A raw file held in memory, which can fail its reads with a file-system
// error once `failAt` bytes have been read.
#pragma once

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/raw_file.h"

class MemoryFile final : public platform::RawFile {
 public:
  explicit MemoryFile(std::vector<std::uint8_t> bytes,
                      std::size_t failAt = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), failAt_(failAt) {}

  bool Size(std::uint64_t& size, std::string&) override {
    size = bytes_.size();
    return true;
  }

  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    got = 0;
    if (position_ + count > failAt_) {
      error = "The device is not ready.";
      return false;
    }
    std::size_t left = bytes_.size() - position_;
    got = count < left ? count : left;
    std::memcpy(buffer, bytes_.data() + position_, got);
    position_ += got;
    return true;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t failAt_;
  std::size_t position_ = 0;
};

// An opener that hands out `file` once, whatever path it is asked for.
inline auto OpenerOf(std::vector<std::uint8_t> bytes, std::size_t failAt = std::numeric_limits<std::size_t>::max()) {
  return [bytes = std::move(bytes), failAt](const char*) -> std::unique_ptr<platform::RawFile> {
    return std::make_unique<MemoryFile>(bytes, failAt);
  };
}
