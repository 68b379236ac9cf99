// tavo-update: writes one package to one device or a whole fleet from the
// command line, each device exactly as the window writes it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/protocol.h"
#include "fleet.h"
#include "options.h"
#include "package/captured_view.h"
#include "package/loader.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/raw_file.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "package.h"
#include "record.h"
#include "report.h"
#include "run_reports.h"
#include "history.h"
#include "resources/product.h"
#include "package/trust.h"
#include "platform/trust_policy.h"
#include "tools/common/escape.h"

namespace update {
namespace {

// Descriptors kept free for the program itself (its standard streams, the
// log, the package while it loads) beside one socket per device in flight.
constexpr std::size_t kSpareDescriptors = 16;
// The most data bytes one send hands to the socket.
constexpr std::uint32_t kFleetSendBytes = 64u << 10;

const char* MarkWord(StatusMark mark) { return MarkName(mark, true); }

std::string Format(const char* pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// The device's message: the window's for its outcome when none could be made.
std::string MessageOf(const DeviceRun& run) {
  return run.message.empty() ? MessageForOutcome(run.outcome).text : run.message;
}

JsonObject DoneEvent(const DeviceRun& run, const UpdateJob& package) {
  using namespace record::field;
  std::vector<std::string> components;
  components.reserve(kSlotCount);
  for (int slot = 0; slot < kSlotCount; ++slot)
    components.push_back(JsonObject()
                             .Text("name", kCommandWords[slot])
                             .Text("mark", package.slots[slot].IsEmpty() ? "absent" : MarkWord(run.marks[slot]))
                             .Unsigned("bytes", run.slotSent[slot])
                             .Render());
  JsonObject event;
  event.Text(kEvent, record::kDoneEvent)
      .Text(kAddress, run.name)
      .Number(kOutcome, run.outcome)
      .Text(kMessage, MessageOf(run))
      .Raw("components", JsonArray(components))
      .Real("seconds", run.Seconds());
  if (run.attempt > 0) event.Unsigned(kAttempt, run.attempt);
  if (run.state == DeviceRun::State::Retrying) event.Real("retry_in", run.retryInSeconds);
  if (!run.reason.empty()) event.Text("reason", run.reason);
  if (run.interrupted) event.Flag(kInterrupted, true);
  if (run.state == DeviceRun::State::NotStarted) event.Flag(kStarted, false);
  return event;
}

// What the record says of a device that holds this package already.
struct Held {
  bool written = false;
  std::string run, time;
  const record::RunPackage* package = nullptr;  // what the record says it holds, when known
};

Held HeldBy(const record::Memory& memory, const std::string& address, const std::string& sha256,
            const std::string& commands) {
  Held held;
  const auto found = memory.devices.find(address);
  if (found == memory.devices.end()) return held;
  const record::DeviceMemory& device = found->second;
  held.package = device.stateWritten ? device.statePackage : device.successPackage;
  held.written = device.stateWritten && device.statePackage != nullptr && device.statePackage->sha256 == sha256 &&
                 device.statePackage->commands == commands;
  held.run = device.heldRun;
  held.time = device.heldTime;
  return held;
}

JsonObject SkippedEvent(const std::string& address, const Held& held, const UpdateJob& package) {
  using namespace record::field;
  std::vector<std::string> components;
  components.reserve(kSlotCount);
  for (int slot = 0; slot < kSlotCount; ++slot)
    components.push_back(JsonObject()
                             .Text("name", kCommandWords[slot])
                             .Text("mark", package.slots[slot].IsEmpty() ? "absent" : "skipped")
                             .Unsigned("bytes", 0)
                             .Render());
  return std::move(JsonObject()
                       .Text(kEvent, record::kDoneEvent)
                       .Text(kAddress, address)
                       .Number(kOutcome, Outcome::kWritten)
                       .Text(kMessage, "already written by run " + held.run + " at " + held.time)
                       .Raw("components", JsonArray(components))
                       .Real("seconds", 0)
                       .Flag(kSkipped, true)
                       .Text(kWrittenRun, held.run)
                       .Text(kWrittenTime, held.time));
}

std::string MarksText(const DeviceRun& run, const UpdateJob& package) {
  std::string text;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (!text.empty()) text += " ";
    text += std::string(kCommandWords[slot]) + "=" +
            (package.slots[slot].IsEmpty() ? "absent" : MarkWord(run.marks[slot]));
  }
  return text;
}

std::string ProgressLine(const DeviceRun& run) {
  const double seconds = run.Seconds();
  const char* component = run.slot >= 0 ? kCommandWords[run.slot] : "----";
  const double percent = run.length == 0 ? 100.0 : 100.0 * run.sent / run.length;
  const double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0;
  std::string line = run.name + "  " + component + "  " + Format("%5.1f%%", percent) + "  " +
                     std::to_string(run.sent) + "/" + std::to_string(run.length) + "  " +
                     Format("%.2f MB/s", rate / 1e6);
  if (run.programming) line += "  programming";
  else if (rate > 0 && run.length > run.sent) line += "  " + Format("%.0f s left", (run.length - run.sent) / rate);
  return line;
}

// The devices in flight as a terminal of that size shows them: one line each
// up to its height, the rest counted, no line wider than the terminal.
std::vector<std::string> Frame(const std::vector<std::string>& lines, const platform::TerminalInfo& terminal) {
  const std::size_t width = terminal.columns > 1 ? static_cast<std::size_t>(terminal.columns - 1) : 1;
  // Room for the lines printed above the frame to stay in view.
  const std::size_t most = terminal.rows > 3 ? static_cast<std::size_t>(terminal.rows - 2) : 1;
  std::vector<std::string> frame;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (frame.size() + 1 == most && lines.size() > most) {
      frame.push_back("and " + std::to_string(lines.size() - i) + " more in flight");
      break;
    }
    frame.push_back(lines[i]);
  }
  for (std::string& line : frame)
    if (line.size() > width) line.resize(width);
  return frame;
}

// Ends the report: standard output drained (or given up on), the log closed;
// what could not be written is said on standard error. False when any was.
bool FinishReport(std::unique_ptr<Reporter>& reporter, const Options& options) {
  reporter->Finish();
  const std::string outputLost = reporter->OutputLost(), logLost = reporter->LogLost();
  if (!outputLost.empty()) std::fprintf(stderr, "tavo-update: the output is incomplete: %s\n", outputLost.c_str());
  if (!logLost.empty())
    std::fprintf(stderr, "tavo-update: the log %s is incomplete: %s\n", options.logPath.c_str(), logLost.c_str());
  // Left to the end of the process when its writer is stuck in a write.
  if (reporter->abandoned()) (void)reporter.release();
  return outputLost.empty() && logLost.empty();
}

// Holds the record against other runs (exclusively for a run that decides
// by it); waits for one that holds it, saying so. -1 to go on, or the exit status.
int HoldRecord(platform::AppendingFile& log, const Options& options, const std::atomic<bool>& stop) {
  const bool exclusive = options.skipWritten;
  platform::RunLock got = log.LockRun(exclusive, 0, stop);
  if (got == platform::RunLock::Busy) {
    std::fprintf(stderr, "tavo-update: another run is writing %s: waiting up to %s for it to end (--lock-wait)\n",
                 options.logPath.c_str(), Format("%g s", options.lockWaitSeconds).c_str());
    got = log.LockRun(exclusive, static_cast<unsigned>(options.lockWaitSeconds * 1000), stop);
  }
  switch (got) {
    case platform::RunLock::Held: return -1;
    case platform::RunLock::Stopped: return kExitInterrupted;
    case platform::RunLock::Busy:
      std::fprintf(stderr,
                   "tavo-update: another run still writes %s after %s: nothing was sent; run again when it has "
                   "ended\n",
                   options.logPath.c_str(), Format("%g s", options.lockWaitSeconds).c_str());
      return kExitUsage;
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

// The record read whole; false with the message. Lines that are not whole
// events are said on standard error.
bool ReadMemory(const record::ReadPart& read, const std::string& name, record::Memory& memory, std::string& error) {
  if (!record::ReadRecord(read, memory, error)) {
    error = "cannot read the log " + name + ": " + error;
    return false;
  }
  const std::string warning = record::SkippedLinesWarning(memory, name);
  if (!warning.empty()) std::fprintf(stderr, "tavo-update: %s\n", warning.c_str());
  return true;
}

double UnixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int Update(const std::vector<std::string>& args, bool outputClosed) {
  Options options;
  const int parsed = ParseOptions(args, options);
  if (parsed >= 0) return parsed;

  std::atomic<bool> stop{false};
  platform::RaiseOnInterrupt(stop);
  // Held for the whole run (on Windows the sessions' own come and go).
  if (!platform::StartSocketLibrary()) {
    std::fprintf(stderr, "tavo-update: the system's sockets cannot be started\n");
    return kExitPackage;
  }

  std::vector<DeviceRun> devices;
  std::string error;
  if (!ReadDevices(options, devices, error)) {
    std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
    return kExitUsage;
  }

  // Files named for reading or the record must be regular files: a FIFO
  // would hold the run in its open, past every signal.
  const std::pair<const char*, const std::string*> named[] = {{"--trusted-keys", &options.trustedKeys},
                                                               {"--signature", &options.signature},
                                                               {"--log", &options.logPath},
                                                               {"--junit", &options.junitPath},
                                                               {"--metrics", &options.metricsPath}};
  for (const auto& [option, path] : named) {
    if (path->empty() || !platform::IsSpecialFile(*path)) continue;
    std::fprintf(stderr, "tavo-update: %s %s is not a regular file (a FIFO, a device or a folder)\n", option,
                 path->c_str());
    return kExitUsage;
  }

  // The keys first: keys that cannot be used are the caller's (or the
  // machine's) fault, whatever the package. The machine's policy binds every
  // run; --trusted-keys may only narrow it.
  platform::TrustedKeys keys;
  bool signatureRequired = false;
  if (!ResolveTrustedKeys(platform::ReadTrustPolicy(), options.trustedKeys, keys, signatureRequired, error)) {
    std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
    return kExitUsage;
  }

  // Loaded once, as the window loads it, and shared by every device; opened
  // so that other readers (a second run) may read it and no writer change it;
  // hashed in the same pass.
  UpdateJob package;
  CapturedView view;
  PackageRecord record;
  if (!LoadRecorded(options.packagePath, package, view, record, error)) {
    std::fprintf(stderr, "tavo-update: %s: %s\n", options.packagePath.c_str(), error.c_str());
    return kExitPackage;
  }
  // Checked before any connection: an unsigned or changed package reaches no device.
  if (signatureRequired) {
    const std::string signature =
        options.signature.empty() ? DefaultSignaturePath(options.packagePath) : options.signature;
    if (CheckSignature(keys, signature, record.digest, record.signedBy, error) != SignatureCheck::Verified) {
      std::fprintf(stderr, "tavo-update: %s: %s\n", options.packagePath.c_str(), error.c_str());
      return kExitPackage;
    }
  }
  const std::string sha256 = platform::Hex(record.digest);
  const std::string commands = options.safeboot ? "BACK UP" : "VER UP";

  // The record: a dry run only reads it (and makes none); a run opens it
  // (made only now, so that a refused package leaves no log behind) and holds
  // it against other runs for as long as it writes.
  std::unique_ptr<platform::AppendingFile> log;
  record::Memory memory;
  if (!options.logPath.empty() && options.check) {
    if (options.skipWritten && platform::PathExists(options.logPath)) {
      std::unique_ptr<platform::RawFile> file = platform::OpenSharedForReading(options.logPath, error);
      auto read = [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
        return file->Read(buffer, size, got, reason);
      };
      if (!file || !ReadMemory(read, options.logPath, memory, error)) {
        std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
        return kExitUsage;
      }
    }
  } else if (!options.logPath.empty()) {
    log = platform::OpenForAppending(options.logPath, error);
    if (!log) {
      std::fprintf(stderr, "tavo-update: cannot write the log %s: %s\n", options.logPath.c_str(), error.c_str());
      return kExitUsage;
    }
    const int held = HoldRecord(*log, options, stop);
    if (held >= 0) return held;
    if (options.skipWritten) {
      std::uint64_t offset = 0;
      auto read = [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
        if (!log->ReadAt(offset, buffer, size, got, reason)) return false;
        offset += got;
        return true;
      };
      if (!ReadMemory(read, options.logPath, memory, error)) {
        std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
        return kExitUsage;
      }
    }
  }
  // Which devices the record says hold this package (and these commands) already.
  std::vector<Held> held(devices.size());
  std::vector<DeviceRun*> toWrite;
  toWrite.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (options.skipWritten) held[i] = HeldBy(memory, devices[i].name, sha256, commands);
    if (!held[i].written) toWrite.push_back(&devices[i]);
  }
  const std::size_t skipped = devices.size() - toWrite.size();

  // One socket per device in flight: never more at once than the system lets the process open.
  FleetOptions fleet;
  fleet.parallel = options.parallel;
  const std::size_t inFlight = std::min<std::size_t>(options.parallel, toWrite.size());
  std::size_t limit = 0;
  const std::size_t available = platform::DescriptorsAvailable(inFlight + kSpareDescriptors, limit);
  if (!options.check && available < inFlight + kSpareDescriptors) {
    const std::size_t possible = available > kSpareDescriptors ? available - kSpareDescriptors : 1;
    std::fprintf(stderr,
                 "tavo-update: writing %zu devices at once, not %zu: the process may open %zu files and sockets "
                 "(ulimit -n)\n",
                 possible, inFlight, limit);
    fleet.parallel = static_cast<unsigned>(possible);
  }
  fleet.stopAfter = options.stopAfter;
  fleet.safeboot = options.safeboot;
  fleet.session.replyWaitMilliseconds = static_cast<int>(options.replyWaitSeconds * 1000);
  fleet.session.connectWaitMilliseconds = static_cast<int>(options.connectWaitSeconds * 1000);
  // Many devices share two cores: fewer, larger sends (the same bytes in the same order).
  fleet.session.sendChunkBytes = kFleetSendBytes;
  fleet.retries = options.retries;
  fleet.retryWaitSeconds = options.retryWaitSeconds;
  fleet.retryAny = options.retryAny;
  fleet.maxFailedPercent = options.maxFailedPercent;
  fleet.minAttempted = options.minAttempted;

  Reporter::Settings settings;
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.terminal = platform::StandardOutputTerminal();
  settings.outputClosed = outputClosed;
  settings.run = NewRunName();
  // Left to the end of the process when its writer is stuck in a write.
  auto reporter = std::make_unique<Reporter>(settings, std::move(log));
  reporter->Start();

  using namespace record::field;
  JsonObject packageEvent;
  packageEvent.Text(kEvent, record::kPackageEvent)
      .Text("path", record.path)
      .Text(kVersion, record.version)
      .Text(kBuildDate, record.buildDate)
      .Text(kSha256, sha256)
      .Unsigned("bytes", record.bytes)
      .Text(kCommands, commands)
      .Text(kUser, platform::UserName())
      .Text(kHost, platform::HostName())
      .Text("tool", "tavo-update")
      .Text("tool_version", LW_VERSION)
      .Unsigned("devices", devices.size());
  if (record.signedBy.empty()) packageEvent.Null(kSignedBy);
  else packageEvent.Text(kSignedBy, record.signedBy);
  if (record.pathEscaped) packageEvent.Flag("path_escaped", true);
  if (options.check) packageEvent.Flag(kDryRun, true);
  const std::string devicesText = std::to_string(devices.size()) + " device" + (devices.size() == 1 ? "" : "s");
  const std::string signedText = record.signedBy.empty() ? "" : ", signed by " + record.signedBy;
  // The version's bytes and the path come from outside: no control character reaches the terminal.
  reporter->Event(packageEvent, std::string(options.check ? "checked " : "writing ") + ForTerminal(record.path) +
                                    " (Version " + ForTerminal(record.version) + ", " + view.date + signedText + ")" +
                                    (options.check ? " for " : " to ") + devicesText);
  if (options.check) {
    // A dry run ends here, before the first connection: what a run would do, device by device.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      JsonObject event;
      event.Text(kEvent, "check").Text(kAddress, devices[i].name).Flag("would_write", !held[i].written);
      if (held[i].written) event.Text(kWrittenRun, held[i].run).Text(kWrittenTime, held[i].time);
      if (held[i].package != nullptr)
        event.Text("held_sha256", held[i].package->sha256).Text("held_version", held[i].package->version);
      reporter->Event(std::move(event), devices[i].name + (held[i].written ? " already written (run " + held[i].run +
                                                                                 ", " + held[i].time + ")"
                                                                           : " would write"));
    }
    reporter->Event(JsonObject()
                        .Text(kEvent, record::kSummaryEvent)
                        .Flag(kDryRun, true)
                        .Unsigned("devices", devices.size())
                        .Number("written", 0)
                        .Unsigned("would_write", toWrite.size())
                        .Unsigned(kSkipped, skipped)
                        .Number("failed", 0)
                        .Number("seconds", 0)
                        .Flag(kInterrupted, false),
                    "a run could start: nothing was sent (" + std::to_string(toWrite.size()) + " to write, " +
                        std::to_string(skipped) + " already written)");
    return FinishReport(reporter, options) ? kExitWritten : kExitOutputLost;
  }

  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (held[i].written)
      reporter->Event(SkippedEvent(devices[i].name, held[i], package),
                      devices[i].name + " already written (run " + held[i].run + ", " + held[i].time + ")");
  auto changed = [&](DeviceRun& run) {
    std::unique_lock<std::mutex> hold(run.lock);
    if (run.state == DeviceRun::State::Running) {
      const unsigned attempt = run.attempt;
      hold.unlock();
      reporter->Event(
          JsonObject().Text(kEvent, record::kStartEvent).Text(kAddress, run.name).Unsigned(kAttempt, attempt),
          reporter->redraws() ? "" : run.name + " started" + (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : ""));
      return;
    }
    JsonObject event = DoneEvent(run, package);
    std::string line = run.name + " " + (run.outcome == Outcome::kWritten ? "written" : "FAILED") + ": " +
                       std::to_string(run.outcome) + " " + MessageOf(run);
    if (!run.reason.empty()) line += " (" + run.reason + ")";
    line += " (" + MarksText(run, package) + ", " + Format("%.1f s", run.Seconds()) + ")";
    if (run.state == DeviceRun::State::Retrying)
      line += ": attempt " + std::to_string(run.attempt) + ", again in " + Format("%.1f s", run.retryInSeconds);
    hold.unlock();
    reporter->Event(std::move(event), line);
  };

  std::atomic<bool> finished{false};
  std::thread display;
  if (reporter->redraws()) {
    try {
      display = std::thread([&] {
        // At most ten redraws a second: the devices in flight, one line each.
        while (!finished) {
          try {
            std::vector<std::string> lines;
            for (const DeviceRun* run : toWrite) {
              std::lock_guard<std::mutex> hold(run->lock);
              if (run->state == DeviceRun::State::Running) lines.push_back(ProgressLine(*run));
            }
            reporter->Progress(Frame(lines, reporter->terminal()));
          } catch (const std::exception&) {
            // Out of memory: this redraw is not shown, the devices go on.
          }
          platform::SleepMilliseconds(100);
        }
      });
    } catch (const std::exception&) {
      // No thread (or memory) for the display: the devices' lines still come as they end.
    }
  }
  const FleetResult result = RunFleet(package, toWrite, fleet, stop, changed);
  finished = true;
  if (display.joinable()) display.join();
  reporter->Progress({});
  if (!result.threadError.empty())
    std::fprintf(stderr, "tavo-update: wrote %u devices at once, not %u: the system gave no more threads (%s)\n",
                 result.workers, static_cast<unsigned>(std::min<std::size_t>(fleet.parallel, toWrite.size())),
                 result.threadError.c_str());

  unsigned written = 0, failed = 0, notStarted = 0;
  RunResult ended;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    DeviceRun& run = devices[i];
    DeviceResult device;
    device.address = run.name;
    if (held[i].written) {
      device.state = DeviceResult::State::Skipped;
      device.message = "already written by run " + held[i].run + " at " + held[i].time;
      ended.devices.push_back(device);
      continue;
    }
    if (run.state == DeviceRun::State::NotStarted) {
      changed(run);
      ++notStarted;
    }
    (run.outcome == Outcome::kWritten ? written : failed)++;
    device.state = run.state == DeviceRun::State::NotStarted ? DeviceResult::State::NotStarted
                   : run.outcome == Outcome::kWritten        ? DeviceResult::State::Written
                                                             : DeviceResult::State::Failed;
    device.outcome = run.outcome;
    device.message = MessageOf(run) + (run.reason.empty() ? "" : " (" + run.reason + ")");
    device.seconds = run.Seconds();
    ended.devices.push_back(device);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string table;
  if (!options.json && !options.quiet) {
    char row[512];
    std::snprintf(row, sizeof row, "\n%-15s %7s  %-40s %-38s %8s %12s\n", "address", "outcome", "message", "marks",
                  "time", "bytes");
    table += row;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const DeviceRun& run = devices[i];
      if (held[i].written) {
        std::snprintf(row, sizeof row, "%-15s %7d  already written (run %s)\n", run.name.c_str(), 0,
                      held[i].run.c_str());
      } else {
        std::snprintf(row, sizeof row, "%-15s %7d  %-40s %-38s %7.1fs %12llu\n", run.name.c_str(), run.outcome,
                      MessageOf(run).c_str(), MarksText(run, package).c_str(), run.Seconds(),
                      static_cast<unsigned long long>(run.bytes));
      }
      table += row;
    }
  }
  std::string stoppedText;
  if (result.stoppedBy == "failure threshold")
    stoppedText = "; stopped: more than " + Format("%g", options.maxFailedPercent) + "% of the devices ended had failed (--max-failed)";
  else if (result.stoppedBy == "stop after")
    stoppedText = "; stopped: " + std::to_string(options.stopAfter) + " failed (--stop-after)";
  JsonObject summary;
  summary.Text(kEvent, record::kSummaryEvent)
      .Unsigned("devices", devices.size())
      .Unsigned("written", written)
      .Unsigned(kSkipped, skipped)
      .Unsigned("failed", failed)
      .Unsigned("not_started", notStarted)
      .Real("seconds", seconds)
      .Flag(kInterrupted, stop.load());
  if (!result.stoppedBy.empty()) summary.Text("stopped", result.stoppedBy);
  reporter->Event(std::move(summary),
                  table + std::to_string(written) + " of " + std::to_string(devices.size()) + " written, " +
                      (skipped != 0 ? std::to_string(skipped) + " already written, " : "") + std::to_string(failed) +
                      " failed" + (stop ? ", interrupted" : "") + " in " + Format("%.1f s", seconds) + stoppedText);
  bool outputWhole = FinishReport(reporter, options);

  // The reports a scheduler reads, at the end of every run, an interrupted one too.
  ended.run = settings.run;
  ended.package = record.path;
  ended.version = record.version;
  ended.sha256 = sha256;
  ended.host = platform::HostName();
  ended.endedUnixSeconds = UnixSeconds();
  ended.endedTime = UtcTimestamp();
  ended.seconds = seconds;
  ended.interrupted = stop;
  ended.stoppedBy = result.stoppedBy;
  const std::pair<const std::string*, bool (*)(const std::string&, const RunResult&, std::string&)> reports[] = {
      {&options.junitPath, WriteJUnit}, {&options.metricsPath, WriteMetrics}};
  for (const auto& [path, write] : reports) {
    if (path->empty() || write(*path, ended, error)) continue;
    std::fprintf(stderr, "tavo-update: the report %s could not be written: %s\n", path->c_str(), error.c_str());
    outputWhole = false;
  }
  if (options.quiet)
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (!held[i].written && devices[i].outcome != Outcome::kWritten)
        std::fprintf(stderr, "tavo-update: %s: %s\n", devices[i].name.c_str(), MessageOf(devices[i]).c_str());

  if (stop) return kExitInterrupted;
  if (failed != 0) return kExitDeviceFailed;
  return outputWhole ? kExitWritten : kExitOutputLost;
}

}  // namespace
}  // namespace update

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not become the log.
  const bool outputClosed = platform::OpenMissingStandardStreams();
  try {
    const std::vector<std::string> args = platform::Arguments(argc, argv);
    if (!args.empty() && args[0] == "history")
      return update::History(std::vector<std::string>(args.begin() + 1, args.end()));
    return update::Update(args, outputClosed);
  } catch (const std::exception& e) {
    // Out of memory or a broken standard stream: said, never an abort.
    std::fprintf(stderr, "tavo-update: %s\n", e.what());
    return update::kExitPackage;
  }
}
