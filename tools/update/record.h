// The run record (--log): one JSON object a line, appended by every run. It
// is tavo-update's output and, for --skip-written and `history`, its input:
// a device cannot tell which firmware it holds, so a site's record is its
// memory. The events' names and fields are stated here once, for the writer
// and the reader; docs/events.md describes them.
//
// Read back, the record is outside input: a line counts only when it is one
// whole, well-formed JSON object (a cut last line, a line of another tool, a
// huge line or NUL bytes are skipped and counted). Reading is one pass that
// keeps, per device, only its last state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace update {
namespace record {

// The events.
constexpr const char kPackageEvent[] = "package";
constexpr const char kStartEvent[] = "start";
constexpr const char kDoneEvent[] = "done";
constexpr const char kSummaryEvent[] = "summary";

// Their fields.
namespace field {
constexpr const char kEvent[] = "event";
constexpr const char kRun[] = "run";
constexpr const char kTime[] = "time";
constexpr const char kAddress[] = "address";
constexpr const char kOutcome[] = "outcome";
constexpr const char kMessage[] = "message";
constexpr const char kAttempt[] = "attempt";
constexpr const char kStarted[] = "started";  // false: the device was never started
constexpr const char kSkipped[] = "skipped";  // true: already written, not written again
constexpr const char kWrittenRun[] = "written_run";    // a skipped device: the run that wrote it
constexpr const char kWrittenTime[] = "written_time";  // and when
constexpr const char kInterrupted[] = "interrupted";
constexpr const char kSha256[] = "sha256";
constexpr const char kCommands[] = "commands";
constexpr const char kVersion[] = "version";
constexpr const char kBuildDate[] = "build_date";
constexpr const char kSignedBy[] = "signed_by";
constexpr const char kUser[] = "user";
constexpr const char kHost[] = "host";
constexpr const char kDryRun[] = "dry_run";
}  // namespace field

// A line longer than this is no event of ours (skipped without being kept).
constexpr std::size_t kLineLimit = 1u << 20;

// What a run's package event said of the package.
struct RunPackage {
  std::string sha256, commands, version, buildDate, signedBy, user, host;
};

// A device's memory: its last attempt, its last success, and what the last
// event that touched it (an attempt, or a skip) said.
struct DeviceMemory {
  // The last attempt (a write tried; a skip or a device never started is none).
  std::string attemptTime, attemptRun, attemptMessage;
  int attemptOutcome = 0;
  // The last write that succeeded; its run's package when that run's package event was read.
  std::string successTime, successRun;
  const RunPackage* successPackage = nullptr;
  // The device's latest state (an attempt, or a skip that found it written):
  // what --skip-written decides by. `heldRun` and `heldTime`: the run that
  // wrote what it holds when the state is a success.
  std::string stateTime;
  bool stateWritten = false;
  const RunPackage* statePackage = nullptr;
  std::string heldRun, heldTime;
  unsigned attempts = 0, failures = 0;
  std::string source;  // the record its latest event was read from (Memory::source then)
};

struct Memory {
  std::unordered_map<std::string, DeviceMemory> devices;
  // Runs by name, with their package; kept while the record is read.
  std::unordered_map<std::string, RunPackage> runs;
  std::size_t lines = 0;
  std::size_t skippedLines = 0;  // lines that were not whole, well-formed events
  std::size_t firstSkippedLine = 0;
  std::string source;  // the name of the record being read, for DeviceMemory::source
};

// Reads `size` bytes into `buffer`; `got` 0 at the end. False with the reason.
using ReadPart = std::function<bool(char* buffer, std::size_t size, std::size_t& got, std::string& error)>;

// Reads a record from its start to its end into `memory` (several records,
// one after another, read as one), `partSize` bytes a read. False with the
// reason when a read fails.
constexpr std::size_t kReadPart = 4u << 20;
bool ReadRecord(const ReadPart& read, Memory& memory, std::string& error, std::size_t partSize = kReadPart);

// One line of a record (without its line end): false unless it is one whole
// JSON object; the fields the reader uses are given to `memory`.
bool TakeLine(const char* line, std::size_t size, Memory& memory);

// What the record says of a device and a package: whether it holds that
// package with those commands (then --skip-written does not write it again),
// and what it holds, by which run and when.
struct Held {
  bool written = false;                 // holds this package with these commands
  std::string run, time;                // the run that wrote what it holds, and when
  const RunPackage* package = nullptr;  // what it holds, when known
};

// The one rule for a device of `memory` and the package `sha256` written with `commands`.
Held HeldBy(const Memory& memory, const std::string& address, const std::string& sha256,
            const std::string& commands);

// The words for a device skipped so: "already written (run RUN, TIME)".
std::string AlreadyWritten(const Held& held);

// The warning for lines that were skipped; empty when none was.
std::string SkippedLinesWarning(const Memory& memory, const std::string& name);

}  // namespace record
}  // namespace update
