// A raw file held in memory, which can fail its reads with a file-system
// error once `failAt` bytes have been read (or fail to tell its size).
#pragma once

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/raw_file.h"

class MemoryFile final : public platform::RawFile {
 public:
  explicit MemoryFile(std::vector<std::uint8_t> bytes,
                      std::size_t failAt = std::numeric_limits<std::size_t>::max(), bool sizeFails = false)
      : bytes_(std::move(bytes)), failAt_(failAt), sizeFails_(sizeFails) {}

  bool Size(std::uint64_t& size, std::string& error) override {
    if (sizeFails_) {
      error = "The device is not ready.";
      return false;
    }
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
  bool sizeFails_;
  std::size_t position_ = 0;
};

// An opener that hands out `file` once, whatever path it is asked for.
inline auto OpenerOf(std::vector<std::uint8_t> bytes, std::size_t failAt = std::numeric_limits<std::size_t>::max(),
                     bool sizeFails = false) {
  return [bytes = std::move(bytes), failAt, sizeFails](const char*) -> std::unique_ptr<platform::RawFile> {
    return std::make_unique<MemoryFile>(bytes, failAt, sizeFails);
  };
}
