#include "package.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "package/format.h"
#include "package/loader.h"
#include "platform/raw_file.h"
#include "platform/text.h"

namespace update {
namespace {

// Reads the rest of a file once the loader is done with it.
constexpr std::size_t kRestPart = 1u << 20;

// What the loader reads, hashed as it goes by and its header kept.
struct Seen {
  platform::Sha256 hash;
  std::uint64_t bytes = 0;
  std::uint8_t header[PackageFormat::kHeaderSize] = {};
};

// The loader's file, seen: every byte it reads goes through the hash once,
// in file order. The real file outlives it, for the bytes the loader never reads.
class SeenFile final : public platform::RawFile {
 public:
  SeenFile(std::shared_ptr<platform::RawFile> file, Seen& seen) : file_(std::move(file)), seen_(seen) {}
  bool Size(std::uint64_t& size, std::string& error) override { return file_->Size(size, error); }
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    if (!file_->Read(buffer, count, got, error)) return false;
    Take(seen_, buffer, got);
    return true;
  }
  static void Take(Seen& seen, const void* buffer, std::size_t got) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < got && seen.bytes + i < sizeof seen.header; ++i) seen.header[seen.bytes + i] = bytes[i];
    seen.hash.Update(buffer, got);
    seen.bytes += got;
  }

 private:
  std::shared_ptr<platform::RawFile> file_;
  Seen& seen_;
};

unsigned LittleEndian16(const std::uint8_t* b) { return unsigned{b[0]} | (unsigned{b[1]} << 8); }

}  // namespace

std::string AsUtf8(const std::string& bytes, bool& escaped) {
  std::string out;
  escaped = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80            ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    bool valid = length > 0 && i + length <= bytes.size() && lead != 0xC0 && lead != 0xC1 && lead <= 0xF4;
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", lead);
      out += text;
      escaped = true;
      ++i;
    }
  }
  return out;
}

bool LoadRecorded(const std::string& path, UpdateJob& job, CapturedView& view, PackageRecord& record,
                  std::string& error) {
  std::string openReason;
  std::shared_ptr<platform::RawFile> file;
  Seen seen;
  const LoadResult loaded = LoadPackage(job, path.c_str(), view, [&](const char* name) -> std::unique_ptr<platform::RawFile> {
    file = platform::OpenRawFileForReading(name, openReason, platform::FileSharing::Readers);
    if (!file) return nullptr;
    return std::make_unique<SeenFile>(file, seen);
  });
  if (!loaded.Ok()) {
    error = loaded.Text();
    if (loaded.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) error += " (" + openReason + ")";
    return false;
  }
  // The bytes after the second block that the total length counts: the
  // loader never reads them, the signature covers them.
  std::vector<std::uint8_t> rest(kRestPart);
  for (;;) {
    std::size_t got = 0;
    std::string reason;
    if (!file->Read(rest.data(), rest.size(), got, reason)) {
      error = "File read error (" + reason + ")";
      return false;
    }
    if (got == 0) break;
    SeenFile::Take(seen, rest.data(), got);
  }
  file.reset();
  record.digest = seen.hash.Finish();
  record.bytes = seen.bytes;
  record.path = AsUtf8(path, record.pathEscaped);
  // The version text as the window shows it: the VersionString slot, up to its first zero byte.
  const ComponentSlot& versionSlot = job.slots[kVersionStringSlot];
  std::string text;
  for (std::uint32_t i = 0; i < versionSlot.length && versionSlot.data[i] != 0; ++i)
    text.push_back(static_cast<char>(versionSlot.data[i]));
  record.version = platform::FromWindowText(text);
  const std::uint8_t* date = seen.header + PackageFormat::Offset::kDate;
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02uT%02u:%02u:%02u", LittleEndian16(date), LittleEndian16(date + 2),
                LittleEndian16(date + 6), LittleEndian16(date + 8), LittleEndian16(date + 10),
                LittleEndian16(date + 12));
  record.buildDate = iso;
  return true;
}

}  // namespace update
