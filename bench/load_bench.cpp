// Loading a 256 MiB package (two 128 MiB blocks) with the package loader,
// against two plain baselines over the same file, warm in the page cache:
// reading it whole into a fresh buffer, and reading it through one reused
// 1 MiB buffer (as `dd bs=1M` does). Each measurement runs in a child process
// of its own, so that its peak memory is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "package/loader.h"
#include "package/package_writer.h"
#include "packages.h"
#include "recording_view.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kBlockSize = 128u << 20;
constexpr std::size_t kReusedBuffer = 1u << 20;

int LoadWithLoader(const std::string& path) {
  UpdateJob job;
  RecordingView view;
  return LoadPackage(job, path.c_str(), view).Ok() ? 0 : 1;
}

// Reads the file through `into`, which holds `size` bytes at a time.
bool ReadThrough(int fd, std::uint8_t* into, std::size_t size, bool advance, off_t total) {
  off_t done = 0;
  while (done < total) {
    // With `advance`, each read lands behind the bytes already there and asks for all that is
    // left, so `into` must hold `total` bytes. Without it, each read overwrites the start and asks
    // for at most `size`.
    std::uint8_t* at = advance ? into + done : into;
    const std::size_t ask = advance ? static_cast<std::size_t>(total - done) : size;
    const ssize_t n = ::read(fd, at, ask);
    // A read may return less than asked, so the loop goes on from `done`; 0 means the file ended
    // before `total` and counts as a failure, as an error does.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

int ReadIntoFreshBuffer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  // lseek gives the size but leaves the offset at the end, so the file must be rewound or the
  // first read would return 0.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  // This new leaves the bytes uninitialised; a vector would zero them all first and add a second
  // pass over 256 MiB to the timing.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(size)]);
  const bool ok = ReadThrough(fd, buffer.get(), static_cast<std::size_t>(size), true, size);
  ::close(fd);
  return ok ? 0 : 1;
}

int ReadIntoReusedBuffer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  std::vector<std::uint8_t> buffer(kReusedBuffer);
  const bool ok = ReadThrough(fd, buffer.data(), buffer.size(), false, size);
  ::close(fd);
  return ok ? 0 : 1;
}

struct Measurement {
  double seconds = 1e9;
  long peakKiB = 0;
};

Measurement InChild(int (*body)(const std::string&), const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the stdio flush and exit handlers, which belong to the parent, whose copies the
  // child inherited at fork.
  if (pid == 0) ::_exit(body(path));
  int status = 0;
  // wait4 reports this child's usage alone; RUSAGE_CHILDREN would give the largest of all children
  // so far.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  // A child that failed or died early must not count, as its short time would win as the best.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "load_bench: a measurement failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: load_bench\n\nLoads a 256 MiB package with the package loader, reads the same file into a\n"
        "fresh buffer and through a reused 1 MiB buffer, and prints each one's best time\n"
        "of five, its peak memory, and the loader's ratio to each baseline.\n");
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  TempDir dir;
  std::string path;
  {
    // Freed at the end of this block, before the first fork: a child starts with the parent's
    // resident pages, and these 256 MiB would count in its peak.
    PackageContents contents;
    contents.software = Pattern(kBlockSize, 1);
    contents.fpga = Pattern(kBlockSize, 2);
    contents.versionField = "BENCH";
    path = dir.Write("bench.tvf", Bytes(contents));
  }
  const double fileMiB = (2.0 * kBlockSize + 63) / (1 << 20);
  Measurement reused, fresh, loader;
  for (int round = 0; round < 5; ++round) {
    Measurement r = InChild(ReadIntoReusedBuffer, path);
    Measurement f = InChild(ReadIntoFreshBuffer, path);
    Measurement l = InChild(LoadWithLoader, path);
    // The peak kept is that of the fastest run, not the highest of the five.
    if (r.seconds < reused.seconds) reused = r;
    if (f.seconds < fresh.seconds) fresh = f;
    if (l.seconds < loader.seconds) loader = l;
  }
  std::printf("file                      %8.1f MiB\n", fileMiB);
  std::printf("read, reused 1 MiB buffer %8.3f s   peak %8.1f MiB\n", reused.seconds, MiB(reused.peakKiB));
  std::printf("read into a fresh buffer  %8.3f s   peak %8.1f MiB\n", fresh.seconds, MiB(fresh.peakKiB));
  std::printf("LoadPackage               %8.3f s   peak %8.1f MiB\n", loader.seconds, MiB(loader.peakKiB));
  std::printf("ratio to the reused buffer %7.2f\n", loader.seconds / reused.seconds);
  std::printf("ratio to the fresh buffer  %7.2f\n", loader.seconds / fresh.seconds);
  return 0;
}
