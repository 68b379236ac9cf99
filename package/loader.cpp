#include "package/loader.h"

#include <cstdio>
#include <cstring>

#include "package/format.h"
#include "platform/memory.h"

namespace {

using namespace PackageFormat;
constexpr std::size_t kCaptionSize = 64;
// A block is read in parts of this size and each part summed while it is
// still in the cache; no caller sees more than one read of the block.
constexpr std::size_t kReadPart = 256u << 10;

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

unsigned LittleEndian16(const std::uint8_t* b) { return unsigned{b[0]} | (unsigned{b[1]} << 8); }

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

// Reading with the file's position and size kept, so that a block can be
// checked against what is left of the file before its buffer is obtained.
class PackageReader {
 public:
  explicit PackageReader(platform::RawFile& file) : file_(file) {}

  bool ReadSize(LoadResult& failure) {
    std::string error;
    if (file_.Size(size_, error)) return true;
    failure = ReadFailed(error);
    return false;
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

  // Up to `count` bytes; false, with the failure, only when the file system fails.
  bool Read(void* buffer, std::size_t count, std::size_t& got, LoadResult& failure) {
    std::string error;
    if (!file_.Read(buffer, count, got, error)) {
      failure = ReadFailed(error);
      return false;
    }
    position_ += got;
    return true;
  }

  // Exactly `count` bytes; a short read fails with "File read error".
  bool ReadExact(void* buffer, std::size_t count, LoadResult& failure) {
    std::size_t got = 0;
    if (!Read(buffer, count, got, failure)) return false;
    if (got == count) return true;
    failure = Fail(LoadMessage::kReadError);
    return false;
  }

 private:
  platform::RawFile& file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

// What the header gives the captions.
struct HeaderFields {
  char versionText[kVersionTextMax + 1] = {};
  std::uint8_t date[kDateFieldSize] = {};
};

// The header, field by field in file order; the version caption is shown as
// soon as its field is read.
bool ReadHeader(PackageReader& reader, UpdateJob& job, PackageView& view, HeaderFields& header,
                LoadResult& failure) {
  using namespace LoadMessage;
  if (!reader.ReadSize(failure)) return false;
  if (reader.size() < kHeaderSize) return failure = Fail(kTooSmall), false;

  std::uint8_t kind[kKindFieldSize];
  std::size_t got = 0;
  if (!reader.Read(kind, sizeof kind, got, failure)) return false;
  if (got == 0) return failure = Fail(kReadError), false;
  if (got < kKindMagicSize || std::memcmp(kind, kKindMagic, kKindMagicSize) != 0) return failure = Fail(kKindError), false;

  std::uint8_t marker = 0;
  if (!reader.ReadExact(&marker, 1, failure)) return false;
  if (marker != kFormatMarker) {
    job.phase = UpdatePhase::None;
    return failure = Fail(kFormatError), false;
  }
  view.SetThirdMarkCaption("Version");
  job.phase = UpdatePhase::Ready;

  std::uint8_t tag[kFormatTagSize];
  if (!reader.ReadExact(tag, sizeof tag, failure)) return false;
  if (std::memcmp(tag, kFormatTag, sizeof tag) != 0) return failure = Fail(kFormatError), false;

  std::uint8_t version[kVersionFieldSize];
  if (!reader.ReadExact(version, sizeof version, failure)) return false;
  for (std::size_t i = 0; i < kVersionTextMax && version[i] != 0; ++i)
    header.versionText[i] = static_cast<char>(version[i]);
  char caption[kCaptionSize];
  std::snprintf(caption, sizeof caption, "Version %s", header.versionText);
  view.SetVersionCaption(caption);

  if (!reader.ReadExact(header.date, sizeof header.date, failure)) return false;
  std::uint8_t totalLength[4];
  if (!reader.ReadExact(totalLength, sizeof totalLength, failure)) return false;
  if (BigEndian32(totalLength) != reader.size()) return failure = Fail(kSizeError), false;
  return true;
}

// One block into its slot: length, checksum, then the data, summed part by part.
bool ReadBlock(PackageReader& reader, ComponentSlot& slot, LoadResult& failure) {
  using namespace LoadMessage;
  std::uint8_t field[4];
  if (!reader.ReadExact(field, sizeof field, failure)) return false;
  const std::uint32_t length = BigEndian32(field);
  if (!reader.ReadExact(field, sizeof field, failure)) return false;
  const std::uint32_t checksum = BigEndian32(field);

  std::uint32_t sum = 0;
  if (length != 0) {
    // A length the file cannot hold fails before any buffer is asked for.
    if (length > reader.remaining()) return failure = Fail(kReadError), false;
    std::shared_ptr<std::uint8_t[]> buffer = platform::AllocateFillBuffer(length);
    if (!buffer) return failure = Fail(kMemoryError), false;
    slot.data = buffer;
    slot.length = length;
    for (std::size_t done = 0; done < length;) {
      const std::size_t part = length - done < kReadPart ? length - done : kReadPart;
      if (!reader.ReadExact(buffer.get() + done, part, failure)) return false;
      sum += ByteSum(buffer.get() + done, part);
      done += part;
    }
    platform::FillDone(buffer.get(), length);
  }
  if (sum != checksum) return failure = Fail(kChecksumError), false;
  slot.checksum = checksum;
  return true;
}

bool FillVersionString(ComponentSlot& slot, const HeaderFields& header) {
  std::shared_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[kVersionStringLength]());
  if (!data) return false;
  std::memcpy(data.get(), header.versionText, std::strlen(header.versionText));
  slot.data = data;
  slot.length = kVersionStringLength;
  slot.checksum = ByteSum(data.get(), kVersionStringLength);
  return true;
}

void ShowLoadedPackage(const UpdateJob& job, const char* path, PackageView& view, const HeaderFields& header) {
  const std::uint8_t* d = header.date;
  char caption[kCaptionSize];
  std::snprintf(caption, sizeof caption, "Date:%4u/%2u/%2u %2u:%2u:%2u", LittleEndian16(d + 0),
                LittleEndian16(d + 2), LittleEndian16(d + 6), LittleEndian16(d + 8), LittleEndian16(d + 10),
                LittleEndian16(d + 12));
  view.SetDateCaption(caption);
  view.SetPathCaption(path);
  view.EnableUpdate(true);
  if (job.phase == UpdatePhase::Ready) {
    if (!job.slots[kSoftwareSlot].IsEmpty()) view.SetMark(kSoftwareSlot, StatusMark::Pending);
    if (!job.slots[kFpgaSlot].IsEmpty()) view.SetMark(kFpgaSlot, StatusMark::Pending);
    view.SetMark(kVersionStringSlot, StatusMark::Pending);
  }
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

void ResetToNoPackage(UpdateJob& job, PackageView& view) {
  job.payload = PayloadView{};
  view.EnableUpdate(false);
  view.SetPathCaption("");
  view.SetVersionCaption("Version");
  view.SetDateCaption("Date:");
  for (auto& slot : job.slots) slot.Empty();
  for (int i = 0; i < kSlotCount; ++i) view.SetMark(i, StatusMark::Absent);
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view) {
  return LoadPackage(job, path, view, [](const char* name) { return platform::OpenRawFileForReading(name); });
}

namespace {

LoadResult LoadSteps(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open,
                     const std::function<LoadResult()>& beforeShown) {
  ResetToNoPackage(job, view);
  // The file closes when `file` goes out of scope, on every path.
  std::unique_ptr<platform::RawFile> file = open(path);
  if (!file) return Fail(LoadMessage::kOpenError);
  PackageReader reader(*file);
  LoadResult failure;
  HeaderFields header;
  if (!ReadHeader(reader, job, view, header, failure)) return failure;
  for (int index : {kSoftwareSlot, kFpgaSlot})
    if (!ReadBlock(reader, job.slots[index], failure)) return failure;
  if (beforeShown) {
    LoadResult accepted = beforeShown();
    if (!accepted.Ok()) return accepted;
  }
  file.reset();
  if (!FillVersionString(job.slots[kVersionStringSlot], header)) return Fail(LoadMessage::kMemoryError);
  ShowLoadedPackage(job, path, view, header);
  return LoadResult{};
}

}  // namespace

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open) {
  return LoadPackage(job, path, view, open, nullptr);
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open,
                       const std::function<LoadResult()>& beforeShown) {
  LoadResult result = LoadSteps(job, path, view, open, beforeShown);
  // A package that failed a check is never written: no block of it stays.
  if (!result.Ok())
    for (auto& slot : job.slots) slot.Empty();
  return result;
}
