// Loading a package of two 128 MiB blocks, against reading the same file into
// memory with one plain read loop. Each measurement runs in a child process of
// its own so that its peak memory is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "package/loader.h"
#include "package/package_writer.h"
#include "packages.h"
#include "recording_view.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kBlockSize = 128u << 20;

int LoadWithLoader(const std::string& path) {
  UpdateJob job;
  RecordingView view;
  return LoadPackage(job, path.c_str(), view).Ok() ? 0 : 1;
}

int LoadWithPlainReads(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  off_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer.get() + done, size - done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  // Touch the result so the reads cannot be optimised away.
  return done == size && buffer[size - 1] != 0x5A ? 0 : 0;
}

struct Measurement {
  double seconds;
  long peakKiB;
};

Measurement InChild(int (*body)(const std::string&), const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body(path));
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "load_bench: a measurement failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: load_bench\n\nLoads a package of two 128 MiB blocks with the package loader and with a\n"
                "plain read loop, and prints both times, their ratio and each one's peak memory.\n");
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  TempDir dir;
  std::string path;
  {
    PackageContents contents;
    contents.software = Pattern(kBlockSize, 1);
    contents.fpga = Pattern(kBlockSize, 2);
    contents.versionField = "BENCH";
    path = dir.Write("bench.tvf", Bytes(contents));
  }
  const double fileMiB = (2.0 * kBlockSize + 63) / (1 << 20);
  Measurement best[2] = {{1e9, 0}, {1e9, 0}};
  for (int round = 0; round < 3; ++round) {
    Measurement plain = InChild(LoadWithPlainReads, path);
    Measurement loader = InChild(LoadWithLoader, path);
    if (plain.seconds < best[0].seconds) best[0] = plain;
    if (loader.seconds < best[1].seconds) best[1] = loader;
  }
  std::printf("file            %8.1f MiB\n", fileMiB);
  std::printf("plain reads     %8.3f s   peak %8.1f MiB\n", best[0].seconds, best[0].peakKiB / 1024.0);
  std::printf("LoadPackage     %8.3f s   peak %8.1f MiB\n", best[1].seconds, best[1].peakKiB / 1024.0);
  std::printf("ratio           %8.2f\n", best[1].seconds / best[0].seconds);
  return 0;
}
