#include "run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "events.h"
#include "package/captured_view.h"
#include "package/trust.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/raw_file.h"
#include "platform/record_file.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "platform/trust_policy.h"
#include "record.h"
#include "record_file.h"
#include "recorded_package.h"
#include "report.h"
#include "run_reports.h"

namespace update {
namespace {

// Descriptors kept free for the program itself (its standard streams, the
// log, the package while it loads) beside one socket per device in flight.
constexpr std::size_t kSpareDescriptors = 16;

std::string Seconds(const char* pattern, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, seconds);
  return text;
}

// What the stages hand on to each other.
struct Run {
  explicit Run(const Options& given) : options(given), fleet(given.fleet) {}
  const Options& options;
  std::atomic<bool> stop{false};
  std::vector<DeviceRun> devices;
  // The package, loaded once and shared by every device (none in a dry run).
  UpdateJob package;
  CapturedView view;
  PackageRecord record;
  std::string sha256, commands;
  // The record: open for appending in a real run with --log; read when it decides.
  std::unique_ptr<platform::AppendingFile> log;
  record::Memory memory;
  // The plan: what the record says of each device, and those to write.
  std::vector<record::Held> held;
  std::vector<DeviceRun*> toWrite;
  std::size_t skipped = 0;
  std::string startLost;  // why the log could not take a device's start (then no further device started)
  FleetOptions fleet;  // the options', with fewer at once when the system allows fewer
};

// Says `error` on standard error and gives `status`.
int Refused(int status, const std::string& error) {
  std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
  return status;
}

// The devices, the named files, the keys, the package and its signature:
// everything that can refuse the run before the record is touched. -1 to
// go on, or the exit status.
int Prepare(Run& run) {
  const Options& options = run.options;
  std::string error;
  if (!ReadDevices(options, run.devices, error)) return Refused(kExitUsage, error);

  // Files named for reading or the record must be regular files: a FIFO
  // would hold the run in its open, past every signal.
  const std::pair<const char*, const std::string*> named[] = {{"--trusted-keys", &options.trustedKeys},
                                                               {"--signature", &options.signature},
                                                               {"--log", &options.logPath},
                                                               {"--junit", &options.junitPath},
                                                               {"--metrics", &options.metricsPath}};
  for (const auto& [option, path] : named)
    if (!path->empty() && platform::IsSpecialFile(*path))
      return Refused(kExitUsage, std::string(option) + " " + *path +
                                     " is not a regular file (a FIFO, a device or a folder)");

  // The reports are written at the end: a folder they cannot go in is said
  // now, before any device is written, as a dry run says it of the log too.
  const std::pair<const char*, const std::string*> written[] = {
      {"--junit", &options.junitPath}, {"--metrics", &options.metricsPath}, {"--log", &options.logPath}};
  for (const auto& [option, path] : written) {
    if (path->empty() || (path == &options.logPath && !options.check)) continue;
    if (!platform::CanWriteFile(*path, error))
      return Refused(kExitUsage, std::string(option) + " " + *path + " cannot be written: " + error);
  }

  // The keys first: keys that cannot be used are the caller's (or the
  // machine's) fault, whatever the package. The machine's policy binds every
  // run; --trusted-keys may only narrow it.
  platform::TrustedKeys keys;
  bool signatureRequired = false;
  if (!ResolveTrustedKeys(platform::ReadTrustPolicy(), options.trustedKeys, keys, signatureRequired, error))
    return Refused(kExitUsage, error);

  // Loaded once, as the window loads it; opened so that other readers (a
  // second run) may read it and no writer change it; hashed in the same pass.
  // A dry run writes nothing: it checks the package by the same steps
  // without holding it.
  const bool loaded = options.check ? CheckRecorded(options.packagePath, run.view, run.record, error)
                                    : LoadRecorded(options.packagePath, run.package, run.view, run.record, error);
  if (!loaded) return Refused(kExitPackage, options.packagePath + ": " + error);
  // Checked before any connection: an unsigned or changed package reaches no device.
  if (signatureRequired) {
    const std::string signature =
        options.signature.empty() ? DefaultSignaturePath(options.packagePath) : options.signature;
    if (CheckSignature(keys, signature, run.record.digest, run.record.signedBy, error) != SignatureCheck::Verified)
      return Refused(kExitPackage, options.packagePath + ": " + error);
  }
  run.sha256 = platform::Hex(run.record.digest);
  run.commands = options.fleet.safeboot ? "BACK UP" : "VER UP";
  return -1;
}

// One file of the record read whole into `memory`, after those read
// before it; false with the message. Lines that are not whole events are
// said on standard error, counted in this file.
bool ReadMemory(const record::ReadPart& read, const std::string& name, record::Memory& memory, std::string& error) {
  std::string warning;
  if (!record::ReadFileOfRecord(read, name, memory, warning, error)) {
    error = "cannot read the log " + name + ": " + error;
    return false;
  }
  if (!warning.empty()) std::fprintf(stderr, "tavo-update: %s\n", warning.c_str());
  return true;
}

// Why the file `name` of the record will not do, as the run says it.
std::string Unusable(const std::string& name, const std::string& error) {
  return "cannot use the log " + name + ": " + error + "; nothing was sent";
}

// Reads the record's files `parts` (each checked as the record is) into
// `memory`; -1 to go on, or the exit status.
int ReadParts(const std::vector<std::string>& parts, record::Memory& memory) {
  for (const std::string& part : parts) {
    std::string error;
    std::unique_ptr<platform::RawFile> file = platform::OpenRecordForReading(part, error);
    if (!file) return Refused(kExitUsage, Unusable(part, error));
    auto read = [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
      return file->Read(buffer, size, got, reason);
    };
    if (!ReadMemory(read, part, memory, error)) return Refused(kExitUsage, error);
  }
  return -1;
}

// Holds the record against other runs (exclusively for a run that decides
// by it); waits for one that holds it, saying so. -1 to go on, or the exit status.
int HoldRecord(platform::AppendingFile& log, const Options& options, const std::atomic<bool>& stop) {
  const bool exclusive = options.skipWritten;
  const std::string wait = Seconds("%g s", options.lockWaitSeconds);
  const platform::RunLock got =
      log.LockRun(exclusive, static_cast<unsigned>(options.lockWaitSeconds * 1000), stop, [&] {
        std::fprintf(stderr, "tavo-update: another run is writing %s: waiting up to %s for it to end (--lock-wait)\n",
                     options.logPath.c_str(), wait.c_str());
      });
  switch (got) {
    case platform::RunLock::Held: return -1;
    case platform::RunLock::Stopped: return kExitInterrupted;
    case platform::RunLock::Busy:
      return Refused(kExitUsage, "another run still writes " + options.logPath + " after " + wait +
                                     ": nothing was sent; run again when it has ended");
    case platform::RunLock::None:
      if (exclusive)
        std::fprintf(stderr,
                     "tavo-update: the file system of %s keeps no locks: do not run another tavo-update on it "
                     "at once\n",
                     options.logPath.c_str());
      return -1;
  }
  return -1;
}

// The record: a dry run only reads it (and makes none); a run opens it (made
// only now, so that a refused package leaves no log behind) and holds it
// against other runs for as long as it writes. Either refuses a record
// someone else could have written, before any session. A run that decides
// by the record reads its rotated parts first. -1 to go on, or the exit status.
int OpenRecord(Run& run) {
  const Options& options = run.options;
  if (options.logPath.empty()) return -1;
  std::string error;
  std::vector<std::string> parts = record::RecordParts(options.logPath);
  parts.pop_back();
  if (options.check) {
    const bool exists = platform::PathExists(options.logPath);
    if (!exists && !platform::CheckRecordFolder(options.logPath, error))
      return Refused(kExitUsage, Unusable(options.logPath, error));
    if (exists) parts.push_back(options.logPath);
    if (options.skipWritten) {
      // Read without its lock: a run that holds it, before or while it is
      // read, may still be writing what has no end in it.
      run.memory.runHoldsRecord = record::RunHoldsRecord(options.logPath);
      const int status = ReadParts(parts, run.memory);
      run.memory.runHoldsRecord = run.memory.runHoldsRecord || record::RunHoldsRecord(options.logPath);
      return status;
    }
    // Nothing to read, but a record that a real run would refuse is refused.
    if (exists && !platform::OpenRecordForReading(options.logPath, error))
      return Refused(kExitUsage, Unusable(options.logPath, error));
    return -1;
  }
  run.log = platform::OpenForAppending(options.logPath, error);
  if (!run.log) return Refused(kExitUsage, Unusable(options.logPath, error));
  // Held alone by a run that decides by it: what has no end in it was cut off.
  const int held = HoldRecord(*run.log, options, run.stop);
  if (held >= 0 || !options.skipWritten) return held;
  // Read under the lock, so that no other run changes what this one decides by
  // (its parts as they are now: a rotation may have come while it waited).
  parts = record::RecordParts(options.logPath);
  parts.pop_back();
  if (const int status = ReadParts(parts, run.memory); status >= 0) return status;
  std::uint64_t offset = 0;
  auto read = [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
    if (!run.log->ReadAt(offset, buffer, size, got, reason)) return false;
    offset += got;
    return true;
  };
  if (!ReadMemory(read, options.logPath, run.memory, error)) return Refused(kExitUsage, error);
  return -1;
}

// Which devices the record says hold this package (and these commands)
// already, the others to write, and how many at once the system allows.
void MakePlan(Run& run) {
  run.held.assign(run.devices.size(), record::Held{});
  run.toWrite.reserve(run.devices.size());
  for (std::size_t i = 0; i < run.devices.size(); ++i) {
    if (run.options.skipWritten) run.held[i] = record::HeldBy(run.memory, run.devices[i].name, run.sha256, run.commands);
    if (!run.held[i].written) run.toWrite.push_back(&run.devices[i]);
  }
  run.skipped = run.devices.size() - run.toWrite.size();

  // One socket per device in flight: never more at once than the system lets the process open.
  const std::size_t inFlight = std::min<std::size_t>(run.fleet.parallel, run.toWrite.size());
  std::size_t limit = 0;
  const std::size_t available = platform::DescriptorsAvailable(inFlight + kSpareDescriptors, limit);
  if (run.options.check || available >= inFlight + kSpareDescriptors) return;
  const std::size_t possible = available > kSpareDescriptors ? available - kSpareDescriptors : 1;
  std::fprintf(stderr,
               "tavo-update: writing %zu devices at once, not %zu: the process may open %zu files and sockets "
               "(ulimit -n)\n",
               possible, inFlight, limit);
  run.fleet.parallel = static_cast<unsigned>(possible);
}

// Ends the report: standard output drained (or given up on), the log closed;
// what could not be written is said on standard error (the log's not again
// when `logSaid`). False when any was.
bool FinishReport(std::unique_ptr<Reporter>& reporter, const Options& options, bool logSaid = false) {
  reporter->Finish();
  const std::string outputLost = reporter->OutputLost(), logLost = reporter->LogLost();
  if (!outputLost.empty()) std::fprintf(stderr, "tavo-update: the output is incomplete: %s\n", outputLost.c_str());
  if (!logLost.empty() && !logSaid)
    std::fprintf(stderr, "tavo-update: the log %s is incomplete: %s\n", options.logPath.c_str(), logLost.c_str());
  // Left to the end of the process when its writer is stuck in a write.
  if (reporter->abandoned()) (void)reporter.release();
  return outputLost.empty() && logLost.empty();
}

// A dry run ends before the first connection: what a run would do, device by device.
int DryRun(Run& run, std::unique_ptr<Reporter>& reporter) {
  using namespace record::field;
  for (std::size_t i = 0; i < run.devices.size(); ++i)
    reporter->Event(CheckEvent(run.devices[i].name, run.held[i]), CheckLine(run.devices[i].name, run.held[i]));
  reporter->Event(JsonObject()
                      .Text(kEvent, record::kSummaryEvent)
                      .Flag(kDryRun, true)
                      .Unsigned("devices", run.devices.size())
                      .Number("written", 0)
                      .Unsigned("would_write", run.toWrite.size())
                      .Unsigned(kSkipped, run.skipped)
                      .Number("failed", 0)
                      .Number("seconds", 0)
                      .Flag(kInterrupted, false),
                  "a run could start: nothing was sent (" + std::to_string(run.toWrite.size()) + " to write, " +
                      std::to_string(run.skipped) + " already written)");
  return FinishReport(reporter, run.options) ? kExitWritten : kExitOutputLost;
}

// The devices to write, written (the skipped ones said first), each
// attempt's start and end reported as it comes, the devices in flight redrawn.
FleetResult WriteFleet(Run& run, Reporter& reporter) {
  for (std::size_t i = 0; i < run.devices.size(); ++i)
    if (run.held[i].written)
      reporter.Event(SkippedEvent(run.devices[i].name, run.held[i], run.package),
                     run.devices[i].name + " " + record::AlreadyWritten(run.held[i]));
  // A start is in the record (on the disk, for a run that decides by it)
  // before any byte goes to the device; an end is reported as it comes.
  auto changed = [&](DeviceRun& device) {
    std::unique_lock<std::mutex> hold(device.lock);
    if (device.state == DeviceRun::State::Running) {
      JsonObject event = StartEvent(device);
      const std::string line = reporter.redraws() ? "" : StartLine(device);
      hold.unlock();
      std::string error;
      if (reporter.Recorded(std::move(event), line, run.options.skipWritten, error)) return true;
      run.startLost = error;
      return false;
    }
    JsonObject event = DoneEvent(device, run.package);
    const std::string line = DoneLine(device, run.package);
    hold.unlock();
    reporter.Event(std::move(event), line);
    return true;
  };
  reporter.StartDisplay([&] { return FleetFrame(run.toWrite, run.package, reporter.terminal()); });
  FleetResult result = RunFleet(run.package, run.toWrite, run.fleet, run.stop, changed);
  reporter.StopDisplay();
  if (!result.loopError.empty())
    std::fprintf(stderr, "tavo-update: no device was written: the system gives no way to wait for its sockets (%s)\n",
                 result.loopError.c_str());
  // A device never started is reported too (a done that is no attempt). One
  // whose retry never came has had the one done of its last attempt: a
  // person is told, the record says no more.
  for (DeviceRun* device : run.toWrite) {
    if (device->state == DeviceRun::State::NotStarted) changed(*device);
    if (!device->retryCancelled) continue;
    std::lock_guard<std::mutex> hold(device->lock);
    reporter.Note(DoneLine(*device, run.package));
  }
  return result;
}

// What became of each device, for the summary and the reports.
RunResult Results(const Run& run, const FleetResult& fleet, double seconds) {
  RunResult ended;
  ended.package = run.record.path;
  ended.version = run.record.version;
  ended.sha256 = run.sha256;
  ended.host = platform::HostName();
  ended.seconds = seconds;
  ended.interrupted = run.stop;
  ended.stoppedBy = StopReasonName(fleet.stoppedBy);
  for (std::size_t i = 0; i < run.devices.size(); ++i) {
    const DeviceRun& device = run.devices[i];
    DeviceResult result;
    result.address = device.name;
    if (run.held[i].written) {
      result.state = DeviceResult::State::Skipped;
      result.message = record::AlreadyWritten(run.held[i]);
    } else {
      result.state = device.state == DeviceRun::State::NotStarted ? DeviceResult::State::NotStarted
                     : device.outcome == Outcome::kWritten       ? DeviceResult::State::Written
                                                                 : DeviceResult::State::Failed;
      result.outcome = device.outcome;
      result.message = MessageOf(device) + (device.reason.empty() ? "" : " (" + device.reason + ")");
      result.seconds = device.Seconds();
    }
    ended.devices.push_back(result);
  }
  return ended;
}

// The table (for a person), then the summary event with its counts.
void Summarise(const Run& run, const FleetResult& fleet, const RunResult& ended, Reporter& reporter) {
  using namespace record::field;
  const unsigned written = ended.Count(DeviceResult::State::Written), failed = ended.Failures();
  const unsigned notStarted = ended.Count(DeviceResult::State::NotStarted);
  std::string table;
  if (!reporter.json() && !reporter.quiet()) {
    table = "\n" + TableHeading();
    for (std::size_t i = 0; i < run.devices.size(); ++i) table += TableRow(run.devices[i], run.package, run.held[i]);
  }
  std::string stoppedText;
  if (fleet.stoppedBy == StopReason::kFailureThreshold)
    stoppedText = "; stopped: more than " + Seconds("%g", run.options.fleet.maxFailedPercent) +
                  "% of the devices ended had failed (--max-failed)";
  else if (fleet.stoppedBy == StopReason::kStopAfter)
    stoppedText = "; stopped: " + std::to_string(run.options.fleet.stopAfter) + " failed (--stop-after)";
  else if (fleet.stoppedBy == StopReason::kLogLost)
    stoppedText = "; stopped: the log cannot take a device's start";
  JsonObject summary;
  summary.Text(kEvent, record::kSummaryEvent)
      .Unsigned("devices", run.devices.size())
      .Unsigned("written", written)
      .Unsigned(kSkipped, run.skipped)
      .Unsigned("failed", failed)
      .Unsigned("not_started", notStarted)
      .Real("seconds", ended.seconds)
      .Flag(kInterrupted, ended.interrupted);
  if (fleet.stoppedBy != StopReason::kNone) summary.Text("stopped", StopReasonName(fleet.stoppedBy));
  reporter.Event(std::move(summary),
                 table + std::to_string(written) + " of " + std::to_string(run.devices.size()) + " written, " +
                     (run.skipped != 0 ? std::to_string(run.skipped) + " already written, " : "") +
                     std::to_string(failed) + " failed" + (ended.interrupted ? ", interrupted" : "") + " in " +
                     Seconds("%.1f s", ended.seconds) + stoppedText);
}

double UnixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The reports a scheduler reads, at the end of every run, an interrupted one
// too. False when one could not be written (said).
bool WriteReports(const Options& options, RunResult& ended, bool outputClosed) {
  ended.endedUnixSeconds = UnixSeconds();
  ended.endedTime = UtcTimestamp();
  bool whole = true;
  const std::pair<const std::string*, bool (*)(const std::string&, const RunResult&, std::string&)> reports[] = {
      {&options.junitPath, WriteJUnit}, {&options.metricsPath, WriteMetrics}};
  for (const auto& [path, write] : reports) {
    std::string error;
    if (path->empty() || write(*path, ended, error)) continue;
    std::fprintf(stderr, "tavo-update: the report %s could not be written: %s\n", path->c_str(), error.c_str());
    whole = false;
  }
  // --junit - or --metrics -: standard output was kept free for it.
  if (options.junitToOutput || options.metricsToOutput) {
    const std::string report = options.junitToOutput ? JUnitXml(ended) : MetricsText(ended, 0);
    std::string error = "standard output is closed";
    if (outputClosed || !platform::WriteStandardOutput(report.data(), report.size(), error)) {
      std::fprintf(stderr, "tavo-update: the report could not be written to standard output: %s\n", error.c_str());
      whole = false;
    }
  }
  return whole;
}

}  // namespace

int Update(const Options& options, bool outputClosed) {
  Run run(options);
  platform::RaiseOnInterrupt(run.stop);
  // Held for the whole run (on Windows the sessions' own come and go).
  if (!platform::StartSocketLibrary()) return Refused(kExitPackage, "the system's sockets cannot be started");
  for (int (*stage)(Run&) : {Prepare, OpenRecord}) {
    const int status = stage(run);
    if (status >= 0) return status;
  }
  MakePlan(run);

  Reporter::Settings settings;
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.terminal = platform::StandardOutputTerminal();
  settings.outputClosed = outputClosed;
  settings.run = NewRunName();
  auto reporter = std::make_unique<Reporter>(settings, std::move(run.log));
  reporter->Start();
  // No device is written that the record would not tell of: the first line
  // is in it (on the disk, for a run that decides by it) before any start.
  std::string error;
  const bool recorded = reporter->Recorded(
      PackageEvent(run.record, run.commands, run.devices.size(), options.check, RequestedBy(options)),
      PackageLine(run.record, run.view.date, run.devices.size(), options.check), options.skipWritten && !options.check,
      error);
  if (options.check) return DryRun(run, reporter);
  if (!recorded) {
    FinishReport(reporter, options);
    return Refused(kExitOutputLost, "the log " + options.logPath + " cannot take the run's first line: nothing was sent");
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string startedTime = UtcTimestamp();
  const FleetResult fleet = WriteFleet(run, *reporter);
  RunResult ended = Results(run, fleet, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ended.run = settings.run;
  ended.startedTime = startedTime;
  if (!options.metricsPath.empty()) ended.labels.push_back(MetricsFileLabel(options.metricsPath));
  for (const std::string& text : options.metricsLabels) {
    std::pair<std::string, std::string> label;
    std::string unused;
    if (ParseMetricsLabel(text, label, unused)) ended.labels.push_back(label);
  }
  Summarise(run, fleet, ended, *reporter);
  const bool logStopped = fleet.stoppedBy == StopReason::kLogLost;
  bool outputWhole = FinishReport(reporter, options, logStopped);
  outputWhole = WriteReports(options, ended, outputClosed) && outputWhole;
  if (options.quiet)
    for (std::size_t i = 0; i < run.devices.size(); ++i)
      if (!run.held[i].written && run.devices[i].outcome != Outcome::kWritten)
        std::fprintf(stderr, "tavo-update: %s: %s\n", run.devices[i].name.c_str(), MessageOf(run.devices[i]).c_str());

  if (logStopped)
    std::fprintf(stderr, "tavo-update: the log %s cannot take a device's start (%s): no further device was started\n",
                 options.logPath.c_str(), run.startLost.c_str());
  if (run.stop) return kExitInterrupted;
  // The record stopped the run: what it lacks is the thing to mend first.
  if (logStopped) return kExitOutputLost;
  if (ended.Failures() != 0) return kExitDeviceFailed;
  return outputWhole ? kExitWritten : kExitOutputLost;
}

}  // namespace update
