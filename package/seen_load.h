// A package loaded as the window loads it (or checked by the same steps
// without keeping it), and in the same single pass over the file its
// SHA-256 and its header: what a signature is checked against and what a
// run's record states. Nothing is read twice, and the bytes that reach a
// device are the bytes that were hashed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "package/format.h"
#include "package/loader.h"
#include "platform/raw_file.h"
#include "platform/signature.h"

struct SeenPackage {
  platform::Digest digest{};  // SHA-256 of the whole file
  std::uint64_t bytes = 0;
  std::uint8_t header[PackageFormat::kHeaderSize] = {};
};

// Runs once the loader's own checks passed, with the whole file seen; a
// result that is not Loaded refuses the package.
using PackageAcceptor = std::function<LoadResult(const SeenPackage&)>;

// Loads `path` into `job` with the file opened for `sharing`, hashing every
// byte of it (those after the second block too, which the loader never
// reads). `openReason` gets the system's reason when the file cannot be opened.
LoadResult LoadPackageSeen(UpdateJob& job, const char* path, PackageView& view, platform::FileSharing sharing,
                           SeenPackage& seen, const PackageAcceptor& accept, std::string* openReason = nullptr);

// The same, checked as CheckPackage checks (through one bounded buffer,
// nothing kept): the same result, the same view, the same digest.
LoadResult CheckPackageSeen(const char* path, PackageView& view, platform::FileSharing sharing, SeenPackage& seen,
                            PackageSummary& summary, const PackageAcceptor& accept,
                            std::string* openReason = nullptr);

// Both, with the file opened by `open` (tests give faulty or in-memory files).
using SharedFileOpener = std::function<std::shared_ptr<platform::RawFile>(const char* path)>;
LoadResult LoadPackageSeen(UpdateJob& job, const char* path, PackageView& view, const SharedFileOpener& open,
                           SeenPackage& seen, const PackageAcceptor& accept);
LoadResult CheckPackageSeen(const char* path, PackageView& view, const SharedFileOpener& open, SeenPackage& seen,
                            PackageSummary& summary, const PackageAcceptor& accept);
