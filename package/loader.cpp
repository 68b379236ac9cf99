#include "package/loader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "package/format.h"
#include "platform/memory.h"

namespace {

using namespace PackageFormat;
constexpr std::size_t kCaptionSize = 64;
// A block is read in parts of this size, each summed while it is still in
// the cache; a check reads every part into one buffer of this size.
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
bool ReadHeader(PackageReader& reader, std::int32_t& phase, PackageView& view, HeaderFields& header,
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
    phase = UpdatePhase::None;
    return failure = Fail(kFormatError), false;
  }
  view.SetThirdMarkCaption("Version");
  phase = UpdatePhase::Ready;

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

// Where the steps put what they find, the one difference between the two
// ways of reading: the job's slots, each block in a buffer of its own, for a
// write; or a summary, every block through one bounded buffer, for a check.
class StepsTarget {
 public:
  virtual ~StepsTarget() = default;
  // The job's phase, or the summary's.
  virtual std::int32_t& phase() = 0;
  // What a load held before is gone (step 1, and after any failure).
  virtual void Empty() = 0;
  // Ready for block `slot`'s `length` bytes (not 0); false when no memory can be had.
  virtual bool BeginBlock(int slot, std::uint32_t length) = 0;
  // Where the block's bytes from `offset` on go, at most kReadPart of them.
  virtual std::uint8_t* PartAt(std::size_t offset) = 0;
  // Every byte of the block has been read into it.
  virtual void BlockRead() = 0;
  // The block's data matched its checksum.
  virtual void BlockChecked(int slot, std::uint32_t length, std::uint32_t checksum) = 0;
  // Step 15: the VersionString slot's 8 bytes; false when no memory can be had.
  virtual bool FillVersionString(const std::uint8_t* bytes) = 0;
  virtual std::uint32_t Length(int slot) const = 0;
};

// One block: length, checksum, then the data, summed part by part while
// each part is still in the cache.
bool ReadBlock(PackageReader& reader, int slot, StepsTarget& target, LoadResult& failure) {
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
    if (!target.BeginBlock(slot, length)) return failure = Fail(kMemoryError), false;
    for (std::size_t done = 0; done < length;) {
      const std::size_t part = length - done < kReadPart ? length - done : kReadPart;
      std::uint8_t* into = target.PartAt(done);
      if (!reader.ReadExact(into, part, failure)) return false;
      sum += ByteSum(into, part);
      done += part;
    }
    target.BlockRead();
  }
  if (sum != checksum) return failure = Fail(kChecksumError), false;
  target.BlockChecked(slot, length, checksum);
  return true;
}

// The VersionString slot's content: the version text, then zero bytes.
void VersionStringBytes(const HeaderFields& header, std::uint8_t (&bytes)[kVersionStringLength]) {
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, header.versionText, std::strlen(header.versionText));
}

void ShowLoadedPackage(StepsTarget& target, const char* path, PackageView& view, const HeaderFields& header) {
  const std::uint8_t* d = header.date;
  char caption[kCaptionSize];
  std::snprintf(caption, sizeof caption, "Date:%4u/%2u/%2u %2u:%2u:%2u", LittleEndian16(d + 0),
                LittleEndian16(d + 2), LittleEndian16(d + 6), LittleEndian16(d + 8), LittleEndian16(d + 10),
                LittleEndian16(d + 12));
  view.SetDateCaption(caption);
  view.SetPathCaption(path);
  view.EnableUpdate(true);
  if (target.phase() == UpdatePhase::Ready) {
    if (target.Length(kSoftwareSlot) != 0) view.SetMark(kSoftwareSlot, StatusMark::Pending);
    if (target.Length(kFpgaSlot) != 0) view.SetMark(kFpgaSlot, StatusMark::Pending);
    view.SetMark(kVersionStringSlot, StatusMark::Pending);
  }
}

// Step 1's window: no package shown, UPDATE disabled.
void ShowNoPackage(PackageView& view) {
  view.EnableUpdate(false);
  view.SetPathCaption("");
  view.SetVersionCaption("Version");
  view.SetDateCaption("Date:");
  for (int i = 0; i < kSlotCount; ++i) view.SetMark(i, StatusMark::Absent);
}

}  // namespace

std::uint32_t ByteSum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time into 64-bit lanes that cannot overflow, so that
  // summing costs little beside reading the file.
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes0 = zero, lanes1 = zero, lanes2 = zero, lanes3 = zero;
  for (; length - i >= 64; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(data + i);
    lanes0 = _mm_add_epi64(lanes0, _mm_sad_epu8(_mm_loadu_si128(at), zero));
    lanes1 = _mm_add_epi64(lanes1, _mm_sad_epu8(_mm_loadu_si128(at + 1), zero));
    lanes2 = _mm_add_epi64(lanes2, _mm_sad_epu8(_mm_loadu_si128(at + 2), zero));
    lanes3 = _mm_add_epi64(lanes3, _mm_sad_epu8(_mm_loadu_si128(at + 3), zero));
  }
  const __m128i lanes = _mm_add_epi64(_mm_add_epi64(lanes0, lanes1), _mm_add_epi64(lanes2, lanes3));
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  sum = static_cast<std::uint32_t>(halves[0] + halves[1]);
#else
  // Eight bytes at a time in four 16-bit lanes, emptied before a lane can overflow.
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  constexpr std::size_t kWordsPerFlush = 128;  // 128 * 2 * 255 < 65536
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
#endif
  for (; i < length; ++i) sum += data[i];
  return sum;
}

void ResetToNoPackage(UpdateJob& job, PackageView& view) {
  job.payload = PayloadView{};
  for (auto& slot : job.slots) slot.Empty();
  ShowNoPackage(view);
}

bool operator==(const PackageSummary& a, const PackageSummary& b) {
  return a.phase == b.phase && std::memcmp(a.lengths, b.lengths, sizeof a.lengths) == 0 &&
         std::memcmp(a.checksums, b.checksums, sizeof a.checksums) == 0 &&
         std::memcmp(a.versionString, b.versionString, sizeof a.versionString) == 0;
}

PackageSummary SummaryOf(const UpdateJob& job) {
  PackageSummary summary;
  summary.phase = job.phase;
  for (int i = 0; i < kSlotCount; ++i) {
    summary.lengths[i] = job.slots[i].length;
    summary.checksums[i] = job.slots[i].checksum;
  }
  const ComponentSlot& version = job.slots[kVersionStringSlot];
  if (version.length == kVersionStringLength)
    std::memcpy(summary.versionString, version.data.get(), kVersionStringLength);
  return summary;
}

namespace {

// Loading for a write: each block into a buffer of its slot's own.
class JobTarget final : public StepsTarget {
 public:
  explicit JobTarget(UpdateJob& job) : job_(job) {}
  std::int32_t& phase() override { return job_.phase; }
  void Empty() override {
    job_.payload = PayloadView{};
    for (auto& slot : job_.slots) slot.Empty();
  }
  bool BeginBlock(int slot, std::uint32_t length) override {
    buffer_ = platform::AllocateFillBuffer(length);
    if (!buffer_) return false;
    job_.slots[slot].data = buffer_;
    job_.slots[slot].length = length;
    length_ = length;
    return true;
  }
  std::uint8_t* PartAt(std::size_t offset) override { return buffer_.get() + offset; }
  void BlockRead() override {
    platform::FillDone(buffer_.get(), length_);
    buffer_.reset();
  }
  void BlockChecked(int slot, std::uint32_t, std::uint32_t checksum) override { job_.slots[slot].checksum = checksum; }
  bool FillVersionString(const std::uint8_t* bytes) override {
    std::shared_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[kVersionStringLength]);
    if (!data) return false;
    std::memcpy(data.get(), bytes, kVersionStringLength);
    ComponentSlot& slot = job_.slots[kVersionStringSlot];
    slot.data = data;
    slot.length = kVersionStringLength;
    slot.checksum = ByteSum(data.get(), kVersionStringLength);
    return true;
  }
  std::uint32_t Length(int slot) const override { return job_.slots[slot].length; }

 private:
  UpdateJob& job_;
  std::shared_ptr<std::uint8_t[]> buffer_;  // the block being read, of `length_` bytes
  std::uint32_t length_ = 0;
};

// Checking only: every part of every block through one buffer, used again.
class SummaryTarget final : public StepsTarget {
 public:
  explicit SummaryTarget(PackageSummary& summary) : summary_(summary) {}
  std::int32_t& phase() override { return summary_.phase; }
  void Empty() override {
    const std::int32_t kept = summary_.phase;
    summary_ = PackageSummary{};
    summary_.phase = kept;
  }
  bool BeginBlock(int, std::uint32_t) override {
    if (!storage_) {
      storage_.reset(new (std::nothrow) std::uint8_t[kReadPart + kPartAlignment]);
      if (!storage_) return false;
      // On a page boundary: some processors copy a file's bytes into a
      // buffer that is not aligned far more slowly (five times, seen here).
      const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
      part_ = storage_.get() + (kPartAlignment - address % kPartAlignment) % kPartAlignment;
    }
    return true;
  }
  std::uint8_t* PartAt(std::size_t) override { return part_; }
  void BlockRead() override {}
  void BlockChecked(int slot, std::uint32_t length, std::uint32_t checksum) override {
    summary_.lengths[slot] = length;
    summary_.checksums[slot] = checksum;
  }
  bool FillVersionString(const std::uint8_t* bytes) override {
    std::memcpy(summary_.versionString, bytes, kVersionStringLength);
    summary_.lengths[kVersionStringSlot] = kVersionStringLength;
    summary_.checksums[kVersionStringSlot] = ByteSum(bytes, kVersionStringLength);
    return true;
  }
  std::uint32_t Length(int slot) const override { return summary_.lengths[slot]; }

 private:
  static constexpr std::size_t kPartAlignment = 4096;
  PackageSummary& summary_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* part_ = nullptr;  // within `storage_`, aligned
};

// The loader's steps, whichever way the blocks are read.
LoadResult LoadSteps(StepsTarget& target, const char* path, PackageView& view, const RawFileOpener& open,
                     const std::function<LoadResult()>& beforeShown) {
  target.Empty();
  ShowNoPackage(view);
  // The file closes when `file` goes out of scope, on every path.
  std::unique_ptr<platform::RawFile> file = open(path);
  if (!file) return Fail(LoadMessage::kOpenError);
  PackageReader reader(*file);
  LoadResult failure;
  HeaderFields header;
  if (!ReadHeader(reader, target.phase(), view, header, failure)) return failure;
  for (int index : {kSoftwareSlot, kFpgaSlot})
    if (!ReadBlock(reader, index, target, failure)) return failure;
  if (beforeShown) {
    LoadResult accepted = beforeShown();
    if (!accepted.Ok()) return accepted;
  }
  file.reset();
  std::uint8_t versionString[kVersionStringLength];
  VersionStringBytes(header, versionString);
  if (!target.FillVersionString(versionString)) return Fail(LoadMessage::kMemoryError);
  ShowLoadedPackage(target, path, view, header);
  return LoadResult{};
}

LoadResult RunSteps(StepsTarget& target, const char* path, PackageView& view, const RawFileOpener& open,
                    const std::function<LoadResult()>& beforeShown) {
  LoadResult result = LoadSteps(target, path, view, open, beforeShown);
  // A package that failed a check is never written: no block of it stays.
  if (!result.Ok()) target.Empty();
  return result;
}

}  // namespace

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view) {
  return LoadPackage(job, path, view, [](const char* name) { return platform::OpenRawFileForReading(name); });
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open) {
  return LoadPackage(job, path, view, open, nullptr);
}

LoadResult LoadPackage(UpdateJob& job, const char* path, PackageView& view, const RawFileOpener& open,
                       const std::function<LoadResult()>& beforeShown) {
  JobTarget target(job);
  return RunSteps(target, path, view, open, beforeShown);
}

LoadResult CheckPackage(const char* path, PackageView& view, const RawFileOpener& open, PackageSummary& summary,
                        const std::function<LoadResult()>& beforeShown) {
  SummaryTarget target(summary);
  return RunSteps(target, path, view, open, beforeShown);
}
