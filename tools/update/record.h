// The run record (--log): one JSON object a line, appended by every run. It
// is tavo-update's output and, for --skip-written and `history`, its input:
// a device cannot tell which firmware it holds, so a site's record is its
// memory. The events' names and fields are stated here once, for the writer
// and the reader; docs/events.md describes them.
//
// Read back, the record is outside input: a line counts only when it is one
// whole, well-formed JSON object (a cut last line, a line of another tool, a
// huge line or NUL bytes are skipped and counted), and an event only when its
// time is well formed and its address an IPv4 address. Reading is one pass
// that keeps, per device, what its verdict needs, and per run its package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
constexpr const char kRequestedBy[] = "requested_by";  // who asked for the run (--requested-by, or sudo's user)
constexpr const char kContinued[] = "continued";  // true: a run's package event again, in a file a rotation made
constexpr const char kDryRun[] = "dry_run";
constexpr const char kReached[] = "reached";  // false: no command went to the device, or it refused it
}  // namespace field

// A line longer than this is no event of ours (skipped without being kept).
constexpr std::size_t kLineLimit = 1u << 20;

// What a run's package event said of the package. Runs that wrote the same
// package share one of these.
struct RunPackage {
  std::string sha256, commands, version, buildDate, signedBy, user, host;
  bool operator==(const RunPackage& other) const;
};

// One attempt of a device as the record tells it.
struct Attempt {
  std::string run, time;                // time as the record states it, shown, never compared
  unsigned number = 0;                  // the attempt's number in its run (0: the record names none)
  int outcome = 0;
  std::string message;
  bool interrupted = false;
  bool reached = true;                  // the device took its command (it may have begun changing)
  bool open = false;                    // started, with no end in the record (yet)
  const RunPackage* package = nullptr;  // its run's package, when that run's package event was read
  // Where it began in the record's order, from 1: the place of its start
  // (of its done, when the record holds no start of it).
  std::uint64_t began = 0;
  bool Exists() const { return !run.empty(); }
};

// A device's memory, kept as its events come, in the record's order.
struct DeviceMemory {
  Attempt last;          // the last attempt, whether or not it reached the device
  Attempt lastReaching;  // the last attempt that ended having reached the device
  Attempt lastSuccess;   // the last attempt that wrote it
  // The latest place at which an attempt began that ended having reached
  // the device (0: none did).
  std::uint64_t reachingBegan = 0;
  // Attempts started and not (yet) ended, in the order they began: a run
  // killed mid-write (or still writing) leaves one.
  std::vector<Attempt> open;
  // A skip in a record that names no earlier event of the device: the run
  // that skipped it found it written by `claim.run` (with the skipping run's package).
  Attempt claim;
  unsigned attempts = 0;  // begun: a start, or an end whose start the record does not hold
  unsigned failures = 0;  // ended other than written
};

// What a device's record makes of it.
enum class DeviceState { kNeverWritten, kWritten, kFailed, kInterrupted };

// "never written", "written", "failed", "interrupted".
const char* StateName(DeviceState state);

struct Verdict {
  DeviceState state = DeviceState::kNeverWritten;
  // The attempt the state comes from (none for kNeverWritten).
  const Attempt* from = nullptr;
  bool reached = false;         // that attempt reached the device (or may have)
  bool mayHoldPartial = false;  // it reached the device and did not end written
  // It has no end, and a run held the record when it was read: it may still be writing.
  bool mayBeWriting = false;
  // What the device holds by the record: the package of the last attempt
  // that wrote it, when nothing reached it since; null when unknown.
  const RunPackage* holds = nullptr;
  std::string heldRun, heldTime;  // the run that wrote what it holds, and when
  // Attempts that did not end written: those ended so, and those with no
  // end when no run holds the record (killed).
  unsigned failures = 0;
};

// The one rule: a device's state by its events in the record's order (never
// by their times). The last attempt that reached the device decides; one
// that reached nothing leaves it as it was. An attempt with no end may have
// left a partial image: when no run holds the record (`runHoldsRecord`
// false) it was killed, and a later attempt that reached the device
// supersedes it; it decides when none did. While a run holds the record,
// one with no end may be that run's, still writing: it decides.
Verdict VerdictOf(const DeviceMemory& device, bool runHoldsRecord = false);

struct Memory {
  std::unordered_map<std::string, DeviceMemory> devices;
  // Each run's package, by the run's name; the packages themselves once each.
  std::unordered_map<std::uint64_t, const RunPackage*> runs;       // names of 16 hex digits, as ours are
  std::unordered_map<std::string, const RunPackage*> otherRuns;    // any other name
  std::vector<std::unique_ptr<RunPackage>> packages;
  std::size_t lines = 0;
  std::size_t skippedLines = 0;  // lines that were not whole, well-formed events
  std::size_t firstSkippedLine = 0;
  std::string source;  // the record's name, as given
  std::uint64_t places = 0;  // starts and dones taken: the place of the last in the record's order
  // A run other than the reader held the record while it was read (its lock):
  // an attempt with no end may still be writing.
  bool runHoldsRecord = false;

  const RunPackage* PackageOf(const std::string& run) const;
};

// Reads `size` bytes into `buffer`; `got` 0 at the end. False with the reason.
using ReadPart = std::function<bool(char* buffer, std::size_t size, std::size_t& got, std::string& error)>;

// Reads a record from its start to its end into `memory` (several records,
// one after another, read as one), `partSize` bytes a read. False with the
// reason when a read fails.
constexpr std::size_t kReadPart = 4u << 20;
bool ReadRecord(const ReadPart& read, Memory& memory, std::string& error, std::size_t partSize = kReadPart);

// One line of a record as the reader takes it: the event and the fields it uses.
struct Event {
  enum class Kind { kOther, kPackage, kStart, kDone } kind = Kind::kOther;
  std::string run, time, address, message, writtenRun, writtenTime;
  unsigned attempt = 0;  // 0: the line numbers none
  int outcome = 0;
  bool skipped = false, notStarted = false, interrupted = false, dryRun = false;
  bool reached = true;  // a done without the field (an older record) may have reached the device
  RunPackage package;   // a package event's
};

// One line (without its line end) into a fresh `event`: false unless it is
// one whole JSON object and, for our events, a whole event (a well-formed
// time, an IPv4 address).
bool ParseEvent(const char* line, std::size_t size, Event& event);

// An event into `memory`, after those before it in the record.
void TakeEvent(Event event, Memory& memory);

// ParseEvent, then TakeEvent when it is whole.
bool TakeLine(const char* line, std::size_t size, Memory& memory);

// What the record says of a device and a package: whether it holds that
// package with those commands (then --skip-written does not write it again),
// and what it holds, by which run and when.
struct Held {
  bool written = false;                 // written, with this package and these commands
  std::string run, time;                // the run that wrote what it holds, and when
  const RunPackage* package = nullptr;  // what it holds, when known
  DeviceState state = DeviceState::kNeverWritten;
  bool mayHoldPartial = false;
};

// The skip rule for a device of `memory` and the package `sha256` written
// with `commands`: only a device whose verdict is written, with this package
// and these commands, holds it.
Held HeldBy(const Memory& memory, const std::string& address, const std::string& sha256,
            const std::string& commands);
Held HeldBy(const Verdict& verdict, const std::string& sha256, const std::string& commands);

// The words for a device skipped so: "already written (run RUN, TIME)".
std::string AlreadyWritten(const Held& held);
// What a dry run says of a device: those words, or "would write".
std::string CheckVerdict(const Held& held);

// The warning for lines that were skipped; empty when none was.
std::string SkippedLinesWarning(const Memory& memory, const std::string& name);

}  // namespace record
}  // namespace update
