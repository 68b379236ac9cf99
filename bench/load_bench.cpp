// A 256 MiB package (two 128 MiB blocks), warm in the page cache, read four
// ways in this process: loaded into its slots for a write (LoadPackage),
// checked as it streams through one buffer (CheckPackage), read whole into a
// fresh buffer, and read through one reused 1 MiB buffer (as `dd bs=1M`
// does); then as whole programs, `tvf inspect` beside `dd bs=1M`. Each
// measurement runs in a child process of its own, so that its peak memory is
// its own; the rounds take each way in turn, so that all meet the same
// machine, and each figure is the median of the rounds. The machine's load
// is said before and after: it is shared.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/captured_view.h"
#include "package/loader.h"
#include "package/package_writer.h"
#include "packages.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kBlockSize = 128u << 20;
constexpr std::size_t kReusedBuffer = 1u << 20;
constexpr int kRounds = 11;

int LoadWithLoader(const std::string& path) {
  UpdateJob job;
  CapturedView view;
  return LoadPackage(job, path.c_str(), view).Ok() ? 0 : 1;
}

int CheckAsItStreams(const std::string& path) {
  CapturedView view;
  PackageSummary summary;
  auto open = [](const char* name) { return platform::OpenRawFileForReading(name); };
  return CheckPackage(path.c_str(), view, open, summary).Ok() ? 0 : 1;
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
  // Page-aligned, as dd's is: some processors copy into a buffer that is not far more slowly.
  void* buffer = std::aligned_alloc(4096, kReusedBuffer);
  const bool ok = buffer != nullptr && ReadThrough(fd, static_cast<std::uint8_t*>(buffer), kReusedBuffer, false, size);
  std::free(buffer);
  ::close(fd);
  return ok ? 0 : 1;
}

// A program, its output thrown away; what it exits with.
int Program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  ::execvp(argv[0], argv.data());
  return 127;
}

struct Measurement {
  double seconds = 0;
  long peakKiB = 0;
};

Measurement InChild(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "load_bench: a measurement failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

struct Way {
  const char* name;
  std::function<int()> body;
  std::vector<Measurement> rounds;

  Measurement Median() {
    auto middle = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    std::vector<double> seconds, peaks;
    for (const Measurement& m : rounds) {
      seconds.push_back(m.seconds);
      peaks.push_back(static_cast<double>(m.peakKiB));
    }
    return {middle(seconds), static_cast<long>(middle(peaks))};
  }
};

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string Load() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f on %ld processors", load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: load_bench\n\nReads a 256 MiB package with the package loader (loading it for a write, and\n"
        "checking it as it streams), into a fresh buffer and through a reused 1 MiB\n"
        "buffer, then runs `tvf inspect` beside `dd bs=1M` of it; prints each one's\n"
        "median time of %d rounds taken in turn, its peak memory, the ratios, and the\n"
        "machine's load before and after.\n",
        kRounds);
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
  const std::string loadBefore = Load();
  Way ways[] = {
      {"read, reused 1 MiB buffer", [&] { return ReadIntoReusedBuffer(path); }, {}},
      {"read into a fresh buffer", [&] { return ReadIntoFreshBuffer(path); }, {}},
      {"LoadPackage", [&] { return LoadWithLoader(path); }, {}},
      {"CheckPackage", [&] { return CheckAsItStreams(path); }, {}},
      {"dd bs=1M", [&] { return Program({"dd", "if=" + path, "of=/dev/null", "bs=1M", "status=none"}); }, {}},
      {"tvf inspect", [&] { return Program({LW_TVF, "inspect", path}); }, {}},
  };
  (void)InChild(ways[0].body);  // the file into the page cache
  for (int round = 0; round < kRounds; ++round)
    for (Way& way : ways) way.rounds.push_back(InChild(way.body));
  Measurement m[6];
  for (int i = 0; i < 6; ++i) m[i] = ways[i].Median();

  std::printf("file                       %8.1f MiB, median of %d rounds\n", (2.0 * kBlockSize + 63) / (1 << 20),
              kRounds);
  std::printf("machine's load             %s before, %s after\n", loadBefore.c_str(), Load().c_str());
  for (int i = 0; i < 6; ++i)
    std::printf("%-26s %8.3f s   peak %8.1f MiB\n", ways[i].name, m[i].seconds, MiB(m[i].peakKiB));
  std::printf("LoadPackage to the reused buffer   %6.2f\n", m[2].seconds / m[0].seconds);
  std::printf("LoadPackage to the fresh buffer    %6.2f\n", m[2].seconds / m[1].seconds);
  std::printf("CheckPackage to the reused buffer  %6.2f\n", m[3].seconds / m[0].seconds);
  std::printf("tvf inspect to dd bs=1M            %6.2f\n", m[5].seconds / m[4].seconds);
  return 0;
}
