#include "package/loader.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kHeaderSize = 47;
constexpr char kKindMagic[] = "QM-TAVOAAA";  // 10 bytes, then one byte never examined
constexpr std::uint8_t kFormatMarker = 0xFF;
constexpr char kFormatTag[] = "TAVOU00";
constexpr std::size_t kVersionFieldSize = 8;
constexpr std::size_t kVersionTextMax = 7;
constexpr std::size_t kDateFieldSize = 16;
constexpr std::size_t kCaptionSize = 64;

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

unsigned LittleEndian16(const std::uint8_t* b) { return unsigned{b[0]} | (unsigned{b[1]} << 8); }

// Reading with the file's position and size kept, so that a block can be
// checked against what is left of the file before its buffer is obtained.
class PackageReader {
 public:
  explicit PackageReader(platform::RawFile& file) : file_(file) {}

  bool ReadSize(std::string& error) { return file_.Size(size_, error); }
  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) {
    if (!file_.Read(buffer, count, got, error)) return false;
    position_ += got;
    return true;
  }

 private:
  platform::RawFile& file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

LoadResult Fail(const char* message) {
  LoadResult result;
  result.kind = LoadResult::Kind::Failed;
  result.message = message;
  return result;
}

LoadResult ReadFailed(std::string systemError) {
  LoadResult result;
  result.kind = LoadResult::Kind::ReadError;
  result.systemError = std::move(systemError);
  return result;
}

}  // namespace

std::uint32_t ByteSum(const std::uint8_t* data, std::size_t length) {
  // Eight bytes at a time in four 16-bit lanes, emptied before a lane can
  // overflow, so that summing costs little beside reading the file.
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  constexpr std::size_t kWordsPerFlush = 128;  // 128 * 2 * 255 < 65536
  std::uint32_t sum = 0;
  std::size_t i = 0;
  while (length - i >= 8) {
    std::uint64_t lanes = 0;
    for (std::size_t w = 0; w < kWordsPerFlush && length - i >= 8; ++w, i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    sum += static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                      ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
  }
  for (; i < length; ++i) sum += data[i];
  return sum;
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view) {
  return LoadPackage(job, path, view, platform::OpenRawFileForReading);
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open) {
  using namespace LoadMessage;

  // Back to the no-package state first, whatever follows.
  job.payload = PayloadView{};
  view.EnableUpdate(false);
  view.SetPathCaption("");
  view.SetVersionCaption("Version");
  view.SetDateCaption("Date:");
  for (auto& slot : job.slots) slot.Empty();
  for (int i = 0; i < kSlotCount; ++i) view.SetMark(i, StatusMark::Absent);

  // The file closes when `file` goes out of scope, on every path.
  std::unique_ptr<platform::RawFile> file = open(path);
  if (!file) return Fail(kOpenError);
  PackageReader reader(*file);
  std::string error;
  std::size_t got = 0;

  if (!reader.ReadSize(error)) return ReadFailed(error);
  if (reader.size() < kHeaderSize) return Fail(kTooSmall);

  std::uint8_t magic[11];
  if (!reader.Read(magic, sizeof magic, got, error)) return ReadFailed(error);
  if (got == 0) return Fail(kReadError);
  if (got < 10 || std::memcmp(magic, kKindMagic, 10) != 0) return Fail(kKindError);

  std::uint8_t marker = 0;
  if (!reader.Read(&marker, 1, got, error)) return ReadFailed(error);
  if (got != 1) return Fail(kReadError);
  if (marker != kFormatMarker) {
    job.phase = UpdatePhase::None;
    return Fail(kFormatError);
  }

  view.SetThirdMarkCaption("Version");
  job.phase = UpdatePhase::Ready;

  std::uint8_t tag[7];
  if (!reader.Read(tag, sizeof tag, got, error)) return ReadFailed(error);
  if (got != sizeof tag) return Fail(kReadError);
  if (std::memcmp(tag, kFormatTag, sizeof tag) != 0) return Fail(kFormatError);

  std::uint8_t versionField[kVersionFieldSize];
  if (!reader.Read(versionField, sizeof versionField, got, error)) return ReadFailed(error);
  if (got != sizeof versionField) return Fail(kReadError);
  char versionText[kVersionTextMax + 1] = {};
  for (std::size_t i = 0; i < kVersionTextMax && versionField[i] != 0; ++i)
    versionText[i] = static_cast<char>(versionField[i]);
  char caption[kCaptionSize];
  std::snprintf(caption, sizeof caption, "Version %s", versionText);
  view.SetVersionCaption(caption);

  std::uint8_t date[kDateFieldSize];
  if (!reader.Read(date, sizeof date, got, error)) return ReadFailed(error);
  if (got != sizeof date) return Fail(kReadError);

  std::uint8_t totalLength[4];
  if (!reader.Read(totalLength, sizeof totalLength, got, error)) return ReadFailed(error);
  if (got != sizeof totalLength) return Fail(kReadError);
  if (BigEndian32(totalLength) != reader.size()) return Fail(kSizeError);

  for (int index : {kSoftwareSlot, kFpgaSlot}) {
    ComponentSlot& slot = job.slots[index];
    std::uint8_t field[4];
    if (!reader.Read(field, sizeof field, got, error)) return ReadFailed(error);
    if (got != sizeof field) return Fail(kReadError);
    const std::uint32_t length = BigEndian32(field);
    if (!reader.Read(field, sizeof field, got, error)) return ReadFailed(error);
    if (got != sizeof field) return Fail(kReadError);
    const std::uint32_t checksum = BigEndian32(field);

    if (length != 0) {
      // A length the file cannot hold fails before any buffer is asked for.
      if (length > reader.remaining()) return Fail(kReadError);
      slot.data.reset(new (std::nothrow) std::uint8_t[length]);
      if (!slot.data) return Fail(kMemoryError);
      slot.length = length;
      if (!reader.Read(slot.data.get(), length, got, error)) return ReadFailed(error);
      if (got != length) return Fail(kReadError);
    }
    if (ByteSum(slot.data.get(), slot.length) != checksum) return Fail(kChecksumError);
  }
  file.reset();

  ComponentSlot& version = job.slots[kVersionStringSlot];
  version.data.reset(new (std::nothrow) std::uint8_t[kVersionStringLength]());
  if (!version.data) return Fail(kMemoryError);
  version.length = kVersionStringLength;
  std::memcpy(version.data.get(), versionText, std::strlen(versionText));

  std::snprintf(caption, sizeof caption, "Date:%4u/%2u/%2u %2u:%2u:%2u", LittleEndian16(date + 0),
                LittleEndian16(date + 2), LittleEndian16(date + 6), LittleEndian16(date + 8),
                LittleEndian16(date + 10), LittleEndian16(date + 12));
  view.SetDateCaption(caption);
  view.SetPathCaption(path);
  view.EnableUpdate(true);
  if (job.phase == UpdatePhase::Ready) {
    if (!job.slots[kSoftwareSlot].IsEmpty()) view.SetMark(kSoftwareSlot, StatusMark::Pending);
    if (!job.slots[kFpgaSlot].IsEmpty()) view.SetMark(kFpgaSlot, StatusMark::Pending);
    view.SetMark(kVersionStringSlot, StatusMark::Pending);
  }
  return LoadResult{};
}
