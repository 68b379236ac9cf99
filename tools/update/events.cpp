#include "events.h"

#include <algorithm>
#include <cstdio>

#include "device/protocol.h"
#include "platform/system.h"
#include "resources/product.h"
#include "tools/common/escape.h"

namespace update {
namespace {

using namespace record::field;

const char* MarkWord(StatusMark mark) { return MarkName(mark, true); }

// Patterns may use one conversion or two, since printf ignores surplus arguments. Both values are
// doubles, so only floating-point conversions fit, and text beyond 63 characters is cut.
std::string Format(const char* pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// Each component with its mark (absent when the package has none) and the
// bytes of its data that were sent.
std::string Components(const UpdateJob& package, const char* const (&marks)[kSlotCount],
                       const std::uint32_t (&sent)[kSlotCount]) {
  std::vector<std::string> components;
  components.reserve(kSlotCount);
  // Marks arrive as words, not as StatusMark, so that SkippedEvent can pass its own. An empty slot
  // reads "absent" whatever word was passed for it.
  for (int slot = 0; slot < kSlotCount; ++slot)
    components.push_back(JsonObject()
                             .Text("name", kCommandWords[slot])
                             .Text("mark", package.slots[slot].IsEmpty() ? "absent" : marks[slot])
                             .Unsigned("bytes", sent[slot])
                             .Render());
  return JsonArray(components);
}

}  // namespace

// The worker stores the outcome before it tries to build the message, so the fallback has a valid
// outcome to look up even when memory ran out.
std::string MessageOf(const DeviceRun& run) {
  return run.message.empty() ? MessageForOutcome(run.outcome).text : run.message;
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

JsonObject PackageEvent(const PackageRecord& record, const std::string& commands, std::size_t devices, bool check,
                        const std::string& requestedBy) {
  JsonObject event;
  event.Text(kEvent, record::kPackageEvent)
      .Text("path", record.path)
      .Text(kVersion, record.version)
      .Text(kBuildDate, record.buildDate)
      .Text(kSha256, platform::Hex(record.digest))
      .Unsigned("bytes", record.bytes)
      .Text(kCommands, commands)
      .Text(kUser, platform::UserName())
      .Text(kHost, platform::HostName())
      .Text("tool", "tavo-update")
      .Text("tool_version", LW_VERSION)
      .Unsigned("devices", devices);
  if (record.signedBy.empty()) event.Null(kSignedBy);
  else event.Text(kSignedBy, record.signedBy);
  if (!requestedBy.empty()) event.Text(kRequestedBy, requestedBy);
  if (record.pathEscaped) event.Flag("path_escaped", true);
  if (check) event.Flag(kDryRun, true);
  return event;
}

std::string PackageLine(const PackageRecord& record, const std::string& date, std::size_t devices, bool check) {
  // Only exactly one is singular: 0 gives "0 devices".
  const std::string devicesText = std::to_string(devices) + " device" + (devices == 1 ? "" : "s");
  const std::string signedText = record.signedBy.empty() ? "" : ", signed by " + record.signedBy;
  // The version's bytes and the path come from outside: no control character reaches the terminal.
  return std::string(check ? "checked " : "writing ") + ForTerminal(record.path) + " (Version " +
         ForTerminal(record.version) + ", " + date + signedText + ")" + (check ? " for " : " to ") + devicesText;
}

JsonObject StartEvent(const DeviceRun& run) {
  return std::move(JsonObject().Text(kEvent, record::kStartEvent).Text(kAddress, run.name).Unsigned(kAttempt, run.attempt));
}

// The queue raises the attempt count before the start is reported, so a first attempt reads 1 and
// the suffix begins with the second.
std::string StartLine(const DeviceRun& run) {
  return run.name + " started" + (run.attempt > 1 ? " (attempt " + std::to_string(run.attempt) + ")" : "");
}

JsonObject DoneEvent(const DeviceRun& run, const UpdateJob& package) {
  // Listed in slot order, because Components indexes this array and the package's slots with the
  // same number.
  const char* const marks[kSlotCount] = {MarkWord(run.marks[0]), MarkWord(run.marks[1]), MarkWord(run.marks[2])};
  JsonObject event;
  event.Text(kEvent, record::kDoneEvent)
      .Text(kAddress, run.name)
      .Number(kOutcome, run.outcome)
      .Text(kMessage, MessageOf(run))
      .Raw("components", Components(package, marks, run.slotSent))
      .Real("seconds", run.Seconds());
  // Attempt 0 means that the device never started, so the key is left out.
  if (run.attempt > 0) event.Unsigned(kAttempt, run.attempt);
  if (run.state == DeviceRun::State::Retrying) event.Real("retry_in", run.retryInSeconds);
  if (!run.reason.empty()) event.Text("reason", run.reason);
  if (run.interrupted) event.Flag(kInterrupted, true);
  // A device that was not started has no attempt to judge, so it carries the started flag as false
  // in place of whether it was reached.
  if (run.state == DeviceRun::State::NotStarted) event.Flag(kStarted, false);
  else event.Flag(kReached, run.reached);
  return event;
}

std::string DoneLine(const DeviceRun& run, const UpdateJob& package) {
  std::string line = run.name + " " + (run.outcome == Outcome::kWritten ? "written" : "FAILED") + ": " +
                     std::to_string(run.outcome) + " " + MessageOf(run);
  if (!run.reason.empty()) line += " (" + run.reason + ")";
  line += " (" + MarksText(run, package) + ", " + Format("%.1f s", run.Seconds()) + ")";
  // The number is that of the attempt that just failed, not the coming one: after a first failure
  // with a 5 second wait the line ends ": attempt 1, again in 5.0 s".
  if (run.state == DeviceRun::State::Retrying)
    line += ": attempt " + std::to_string(run.attempt) + ", again in " + Format("%.1f s", run.retryInSeconds);
  return line;
}

// Shares the done event's name and the written outcome, so a reader that counts successes includes
// it. The skipped flag, zero bytes and zero seconds tell it from a real attempt.
JsonObject SkippedEvent(const std::string& address, const record::Held& held, const UpdateJob& package) {
  const char* const marks[kSlotCount] = {"skipped", "skipped", "skipped"};
  const std::uint32_t none[kSlotCount] = {0, 0, 0};
  return std::move(JsonObject()
                       .Text(kEvent, record::kDoneEvent)
                       .Text(kAddress, address)
                       .Number(kOutcome, Outcome::kWritten)
                       .Text(kMessage, record::AlreadyWritten(held))
                       .Raw("components", Components(package, marks, none))
                       .Real("seconds", 0)
                       .Flag(kSkipped, true)
                       .Text(kWrittenRun, held.run)
                       .Text(kWrittenTime, held.time));
}

JsonObject CheckEvent(const std::string& address, const record::Held& held) {
  JsonObject event;
  event.Text(kEvent, "check").Text(kAddress, address).Flag("would_write", !held.written);
  event.Text(kMessage, record::CheckVerdict(held));
  if (held.written) event.Text(kWrittenRun, held.run).Text(kWrittenTime, held.time);
  // Tested apart from the written flag, so a held package is named even if this one would still be
  // written.
  if (held.package != nullptr)
    event.Text("held_sha256", held.package->sha256).Text("held_version", held.package->version);
  return event;
}

std::string CheckLine(const std::string& address, const record::Held& held) {
  return address + " " + record::CheckVerdict(held);
}

std::string ProgressLine(const DeviceRun& run) {
  const double seconds = run.Seconds();
  const char* component = run.slot >= 0 ? kCommandWords[run.slot] : "----";
  // A component of length 0 counts as complete, which also avoids dividing by zero.
  const double percent = run.length == 0 ? 100.0 : 100.0 * run.sent / run.length;
  // Bytes and seconds both cover the whole attempt, not just the component in flight, so the rate
  // is an average across components. The time left below covers only the current component:
  // 6,000,000 bytes in 3 s is 2.00 MB/s, and 4,000,000 bytes still to send give "2 s left". Its
  // length check keeps the unsigned subtraction from wrapping.
  const double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0;
  std::string line = run.name + "  " + component + "  " + Format("%5.1f%%", percent) + "  " +
                     std::to_string(run.sent) + "/" + std::to_string(run.length) + "  " +
                     Format("%.2f MB/s", rate / 1e6);
  if (run.programming) line += "  programming";
  else if (rate > 0 && run.length > run.sent) line += "  " + Format("%.0f s left", (run.length - run.sent) / rate);
  return line;
}

namespace {

// No line wider than the terminal less one column: none wraps.
void FitWidth(std::vector<std::string>& frame, const platform::TerminalInfo& terminal) {
  const std::size_t width = terminal.columns > 1 ? static_cast<std::size_t>(terminal.columns - 1) : 1;
  for (std::string& line : frame)
    if (line.size() > width) line.resize(width);
}

}  // namespace

std::size_t FrameRows(const platform::TerminalInfo& terminal) {
  // Room for the lines printed above the frame to stay in view.
  return terminal.rows > 3 ? static_cast<std::size_t>(terminal.rows - 2) : 1;
}

std::vector<std::string> Frame(const std::vector<std::string>& lines, const platform::TerminalInfo& terminal) {
  const std::size_t most = FrameRows(terminal);
  std::vector<std::string> frame;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (frame.size() + 1 == most && lines.size() > most) {
      frame.push_back("and " + std::to_string(lines.size() - i) + " more in flight");
      break;
    }
    frame.push_back(lines[i]);
  }
  FitWidth(frame, terminal);
  return frame;
}

std::string CountsLine(const FleetCounts& counts) {
  std::string line = std::to_string(counts.devices) + " devices: " + std::to_string(counts.inFlight) + " in flight, " +
                     std::to_string(counts.written) + " written, " + std::to_string(counts.failed) + " failed, " +
                     std::to_string(counts.waiting) + " to start";
  if (counts.retrying != 0) line += ", " + std::to_string(counts.retrying) + " to try again";
  return line + "; the slowest in flight:";
}

std::vector<std::string> CrowdedFrame(const FleetCounts& counts, const std::vector<std::string>& slowest,
                                      const platform::TerminalInfo& terminal) {
  const std::size_t most = FrameRows(terminal);
  std::vector<std::string> frame = {CountsLine(counts)};
  if (most > 1) {
    const std::size_t shown = std::min(slowest.size(), most - 2);
    frame.insert(frame.end(), slowest.begin(), slowest.begin() + static_cast<std::ptrdiff_t>(shown));
    frame.push_back("and " + std::to_string(counts.inFlight - shown) + " more in flight");
  }
  FitWidth(frame, terminal);
  return frame;
}

double ShareDone(const DeviceRun& run, const UpdateJob& package) {
  std::uint64_t total = 0;
  int components = 0, confirmed = 0;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (package.slots[slot].IsEmpty()) continue;
    total += package.slots[slot].length;
    ++components;
    if (run.marks[slot] == StatusMark::Ok) ++confirmed;
  }
  // Half for the data, half for the confirmations: a device that waits for
  // its WRITE OK is no further than one that has yet to send it.
  if (components == 0) return 1;
  const double data = total == 0 ? 1.0 : static_cast<double>(run.bytes) / static_cast<double>(total);
  return (data + static_cast<double>(confirmed) / components) / 2;
}

std::vector<std::string> FleetFrame(const std::vector<DeviceRun*>& devices, const UpdateJob& package,
                                    const platform::TerminalInfo& terminal) {
  struct Flying {
    double done;
    std::chrono::steady_clock::time_point started;
    const DeviceRun* device;
  };
  FleetCounts counts;
  counts.devices = devices.size();
  std::vector<Flying> flying;
  for (const DeviceRun* device : devices) {
    std::lock_guard<std::mutex> hold(device->lock);
    switch (device->state) {
      case DeviceRun::State::Running: flying.push_back({ShareDone(*device, package), device->started, device}); break;
      case DeviceRun::State::Waiting: ++counts.waiting; break;
      case DeviceRun::State::Retrying: ++counts.retrying; break;
      case DeviceRun::State::Done: ++(device->outcome == Outcome::kWritten ? counts.written : counts.failed); break;
      case DeviceRun::State::NotStarted: ++counts.failed; break;
    }
  }
  counts.inFlight = flying.size();
  const std::size_t rows = FrameRows(terminal);
  auto line = [](const DeviceRun* device) {
    std::lock_guard<std::mutex> hold(device->lock);
    return ProgressLine(*device);
  };
  std::vector<std::string> lines;
  if (flying.size() <= rows) {
    for (const Flying& f : flying) lines.push_back(line(f.device));
    return Frame(lines, terminal);
  }
  // The least far first, and of those the longest under way.
  const std::size_t shown = rows > 2 ? rows - 2 : 0;
  std::partial_sort(flying.begin(), flying.begin() + static_cast<std::ptrdiff_t>(shown), flying.end(),
                    [](const Flying& a, const Flying& b) {
                      return a.done != b.done ? a.done < b.done : a.started < b.started;
                    });
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(line(flying[i].device));
  return CrowdedFrame(counts, lines, terminal);
}

std::string TableHeading() {
  char row[160];
  // These widths must stay in step with TableRow: the time column's 8 is the row's 7-wide number
  // plus its "s".
  std::snprintf(row, sizeof row, "%-15s %7s  %-40s %-38s %8s %12s\n", "address", "outcome", "message", "marks", "time",
                "bytes");
  return row;
}

std::string TableRow(const DeviceRun& run, const UpdateJob& package, const record::Held& held) {
  char row[512];
  // The record's words stand in for the run's own results, so the marks, time and bytes columns
  // are left out of such a row.
  if (held.written)
    std::snprintf(row, sizeof row, "%-15s %7d  %s\n", run.name.c_str(), 0, record::AlreadyWritten(held).c_str());
  else
    std::snprintf(row, sizeof row, "%-15s %7d  %-40s %-38s %7.1fs %12llu\n", run.name.c_str(), run.outcome,
                  MessageOf(run).c_str(), MarksText(run, package).c_str(), run.Seconds(),
                  static_cast<unsigned long long>(run.bytes));
  return row;
}

}  // namespace update
