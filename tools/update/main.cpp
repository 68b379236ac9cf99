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
#include "report.h"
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
  std::vector<std::string> components;
  components.reserve(kSlotCount);
  for (int slot = 0; slot < kSlotCount; ++slot)
    components.push_back(JsonObject()
                             .Text("name", kCommandWords[slot])
                             .Text("mark", package.slots[slot].IsEmpty() ? "absent" : MarkWord(run.marks[slot]))
                             .Unsigned("bytes", run.slotSent[slot])
                             .Render());
  JsonObject event;
  event.Text("event", "done")
      .Text("address", run.name)
      .Number("outcome", run.outcome)
      .Text("message", MessageOf(run))
      .Raw("components", JsonArray(components))
      .Real("seconds", run.Seconds());
  if (!run.reason.empty()) event.Text("reason", run.reason);
  if (run.interrupted) event.Flag("interrupted", true);
  if (run.state == DeviceRun::State::NotStarted) event.Flag("started", false);
  return event;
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
                                                               {"--log", &options.logPath}};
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

  // Opened (and made) only now: a refused package leaves no log behind.
  std::unique_ptr<platform::AppendingFile> log;
  if (!options.logPath.empty()) {
    log = platform::OpenForAppending(options.logPath, error);
    if (!log) {
      std::fprintf(stderr, "tavo-update: cannot write the log %s: %s\n", options.logPath.c_str(), error.c_str());
      return kExitUsage;
    }
  }

  // One socket per device in flight: never more at once than the system lets the process open.
  FleetOptions fleet;
  fleet.parallel = options.parallel;
  const std::size_t inFlight = std::min<std::size_t>(options.parallel, devices.size());
  std::size_t limit = 0;
  const std::size_t available = platform::DescriptorsAvailable(inFlight + kSpareDescriptors, limit);
  if (available < inFlight + kSpareDescriptors) {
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

  Reporter::Settings settings;
  settings.json = options.json;
  settings.quiet = options.quiet;
  settings.terminal = platform::StandardOutputTerminal();
  settings.outputClosed = outputClosed;
  settings.run = NewRunName();
  // Left to the end of the process when its writer is stuck in a write.
  auto reporter = std::make_unique<Reporter>(settings, std::move(log));
  reporter->Start();

  JsonObject packageEvent;
  packageEvent.Text("event", "package")
      .Text("path", record.path)
      .Text("version", record.version)
      .Text("build_date", record.buildDate)
      .Text("sha256", platform::Hex(record.digest))
      .Unsigned("bytes", record.bytes)
      .Text("commands", options.safeboot ? "BACK UP" : "VER UP")
      .Text("user", platform::UserName())
      .Text("host", platform::HostName())
      .Text("tool", "tavo-update")
      .Text("tool_version", LW_VERSION)
      .Unsigned("devices", devices.size());
  if (record.signedBy.empty()) packageEvent.Null("signed_by");
  else packageEvent.Text("signed_by", record.signedBy);
  if (record.pathEscaped) packageEvent.Flag("path_escaped", true);
  if (options.check) packageEvent.Flag("dry_run", true);
  const std::string devicesText = std::to_string(devices.size()) + " device" + (devices.size() == 1 ? "" : "s");
  const std::string signedText = record.signedBy.empty() ? "" : ", signed by " + record.signedBy;
  // The version's bytes and the path come from outside: no control character reaches the terminal.
  reporter->Event(packageEvent, std::string(options.check ? "checked " : "writing ") + ForTerminal(record.path) +
                                    " (Version " + ForTerminal(record.version) + ", " + view.date + signedText + ")" +
                                    (options.check ? " for " : " to ") + devicesText);
  if (options.check) {
    // A dry run ends here, before the first connection.
    reporter->Event(JsonObject()
                        .Text("event", "summary")
                        .Flag("dry_run", true)
                        .Unsigned("devices", devices.size())
                        .Number("written", 0)
                        .Number("failed", 0)
                        .Number("seconds", 0)
                        .Flag("interrupted", false),
                    "a run could start: nothing was sent");
    return FinishReport(reporter, options) ? kExitWritten : kExitOutputLost;
  }

  const auto started = std::chrono::steady_clock::now();
  auto changed = [&](DeviceRun& run) {
    std::unique_lock<std::mutex> hold(run.lock);
    if (run.state == DeviceRun::State::Running) {
      hold.unlock();
      reporter->Event(JsonObject().Text("event", "start").Text("address", run.name),
                      reporter->redraws() ? "" : run.name + " started");
      return;
    }
    JsonObject event = DoneEvent(run, package);
    std::string line = run.name + " " + (run.outcome == Outcome::kWritten ? "written" : "FAILED") + ": " +
                       std::to_string(run.outcome) + " " + MessageOf(run);
    if (!run.reason.empty()) line += " (" + run.reason + ")";
    line += " (" + MarksText(run, package) + ", " + Format("%.1f s", run.Seconds()) + ")";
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
            for (const DeviceRun& run : devices) {
              std::lock_guard<std::mutex> hold(run.lock);
              if (run.state == DeviceRun::State::Running) lines.push_back(ProgressLine(run));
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
  const FleetResult result = RunFleet(package, devices, fleet, stop, changed);
  finished = true;
  if (display.joinable()) display.join();
  reporter->Progress({});
  if (!result.threadError.empty())
    std::fprintf(stderr, "tavo-update: wrote %u devices at once, not %u: the system gave no more threads (%s)\n",
                 result.workers, static_cast<unsigned>(std::min<std::size_t>(fleet.parallel, devices.size())),
                 result.threadError.c_str());

  unsigned written = 0, failed = 0;
  for (DeviceRun& run : devices) {
    if (run.state == DeviceRun::State::NotStarted) changed(run);
    (run.outcome == Outcome::kWritten ? written : failed)++;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string table;
  if (!options.json && !options.quiet) {
    char row[512];
    std::snprintf(row, sizeof row, "\n%-15s %7s  %-40s %-38s %8s %12s\n", "address", "outcome", "message", "marks",
                  "time", "bytes");
    table += row;
    for (const DeviceRun& run : devices) {
      std::snprintf(row, sizeof row, "%-15s %7d  %-40s %-38s %7.1fs %12llu\n", run.name.c_str(), run.outcome,
                    MessageOf(run).c_str(), MarksText(run, package).c_str(), run.Seconds(),
                    static_cast<unsigned long long>(run.bytes));
      table += row;
    }
  }
  reporter->Event(JsonObject()
                      .Text("event", "summary")
                      .Unsigned("devices", devices.size())
                      .Unsigned("written", written)
                      .Unsigned("failed", failed)
                      .Real("seconds", seconds)
                      .Flag("interrupted", stop.load()),
                  table + std::to_string(written) + " of " + std::to_string(devices.size()) + " written, " +
                      std::to_string(failed) + " failed" + (stop ? ", interrupted" : "") + " in " +
                      Format("%.1f s", seconds));
  const bool outputWhole = FinishReport(reporter, options);
  if (options.quiet)
    for (const DeviceRun& run : devices)
      if (run.outcome != Outcome::kWritten)
        std::fprintf(stderr, "tavo-update: %s: %s\n", run.name.c_str(), MessageOf(run).c_str());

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
    return update::Update(platform::Arguments(argc, argv), outputClosed);
  } catch (const std::exception& e) {
    // Out of memory or a broken standard stream: said, never an abort.
    std::fprintf(stderr, "tavo-update: %s\n", e.what());
    return update::kExitPackage;
  }
}
