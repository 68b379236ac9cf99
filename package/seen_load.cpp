#include "package/seen_load.h"

#include <vector>

namespace {

// Reads the rest of a file once the loader is done with it.
constexpr std::size_t kRestPart = 1u << 20;

// Every byte that goes by, hashed once in file order, the header kept.
class Seer {
 public:
  explicit Seer(SeenPackage& seen) : seen_(seen) {}
  void Take(const void* buffer, std::size_t got) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < got && seen_.bytes + i < sizeof seen_.header; ++i)
      seen_.header[seen_.bytes + i] = bytes[i];
    hash_.Update(buffer, got);
    seen_.bytes += got;
  }
  void Finish() { seen_.digest = hash_.Finish(); }

 private:
  SeenPackage& seen_;
  platform::Sha256 hash_;
};

// The loader's file, seen. The real file outlives it, for the bytes the
// loader never reads.
class SeenFile final : public platform::RawFile {
 public:
  SeenFile(std::shared_ptr<platform::RawFile> file, Seer& seer) : file_(std::move(file)), seer_(seer) {}
  bool Size(std::uint64_t& size, std::string& error) override { return file_->Size(size, error); }
  bool Read(void* buffer, std::size_t count, std::size_t& got, std::string& error) override {
    if (!file_->Read(buffer, count, got, error)) return false;
    seer_.Take(buffer, got);
    return true;
  }

 private:
  std::shared_ptr<platform::RawFile> file_;
  Seer& seer_;
};

// The loader's steps, run by `steps` (a load or a check) on the file seen,
// then the bytes after the second block seen too and the whole accepted.
using Steps = std::function<LoadResult(const RawFileOpener& open, const std::function<LoadResult()>& beforeShown)>;

LoadResult Seen(const SharedFileOpener& openShared, SeenPackage& seen, const PackageAcceptor& accept,
                const Steps& steps) {
  seen = SeenPackage{};
  Seer seer(seen);
  std::shared_ptr<platform::RawFile> file;
  auto open = [&](const char* name) -> std::unique_ptr<platform::RawFile> {
    file = openShared(name);
    if (!file) return nullptr;
    return std::make_unique<SeenFile>(file, seer);
  };
  auto rest = [&]() -> LoadResult {
    // The bytes after the second block that the total length counts: the
    // loader never reads them, the signature covers them.
    std::vector<std::uint8_t> part(kRestPart);
    for (;;) {
      std::size_t got = 0;
      std::string reason;
      if (!file->Read(part.data(), part.size(), got, reason)) {
        LoadResult failed;
        failed.kind = LoadResult::Kind::ReadError;
        failed.systemError = reason;
        return failed;
      }
      if (got == 0) break;
      seer.Take(part.data(), got);
    }
    seer.Finish();
    return accept ? accept(seen) : LoadResult{};
  };
  return steps(open, rest);
}

SharedFileOpener Opener(platform::FileSharing sharing, std::string* openReason) {
  return [sharing, openReason](const char* name) -> std::shared_ptr<platform::RawFile> {
    std::string reason;
    std::shared_ptr<platform::RawFile> file = platform::OpenRawFileForReading(name, reason, sharing);
    if (openReason != nullptr) *openReason = reason;
    return file;
  };
}

}  // namespace

LoadResult LoadPackageSeen(UpdateJob& job, const char* path, PackageView& view, const SharedFileOpener& open,
                           SeenPackage& seen, const PackageAcceptor& accept) {
  return Seen(open, seen, accept, [&](const RawFileOpener& seenOpen, const std::function<LoadResult()>& rest) {
    return LoadPackage(job, path, view, seenOpen, rest);
  });
}

LoadResult CheckPackageSeen(const char* path, PackageView& view, const SharedFileOpener& open, SeenPackage& seen,
                            PackageSummary& summary, const PackageAcceptor& accept) {
  return Seen(open, seen, accept, [&](const RawFileOpener& seenOpen, const std::function<LoadResult()>& rest) {
    return CheckPackage(path, view, seenOpen, summary, rest);
  });
}

LoadResult LoadPackageSeen(UpdateJob& job, const char* path, PackageView& view, platform::FileSharing sharing,
                           SeenPackage& seen, const PackageAcceptor& accept, std::string* openReason) {
  return LoadPackageSeen(job, path, view, Opener(sharing, openReason), seen, accept);
}

LoadResult CheckPackageSeen(const char* path, PackageView& view, platform::FileSharing sharing, SeenPackage& seen,
                            PackageSummary& summary, const PackageAcceptor& accept, std::string* openReason) {
  return CheckPackageSeen(path, view, Opener(sharing, openReason), seen, summary, accept);
}
