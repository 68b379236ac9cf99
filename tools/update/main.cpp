// tavo-update: writes one package to one device or a whole fleet from the
// command line, each device exactly as the window writes it.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/address.h"
#include "fleet.h"
#include "package/captured_view.h"
#include "package/loader.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/text.h"
#include "resources/product.h"

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitPackage = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeviceFailed = 3;
constexpr int kExitInterrupted = 130;

const char kFooter[] = R"(
Each device is written as the window writes it: one connection per component
(TAVO, FPGA, VSTR), the same command lines and replies, the 500 ms pauses, and
the window's outcome and message. The package is loaded once and shared.

examples:
  tavo-update update.tvf 192.0.2.10
  tavo-update -j 32 --json --log fleet.log update.tvf -f line-3.txt
  tavo-update --safeboot --reply-wait 900 update.tvf 192.0.2.10 192.0.2.11

A devices file holds one address a line; blank lines and lines starting with
# are ignored.

exit status:
  0    every device written
  1    the package failed its checks or could not be read
  2    usage: an unknown option, a bad address, an unreadable devices file
  3    at least one device failed (or was not started after --stop-after)
  130  interrupted (Ctrl+C, or the console closed): the devices in flight are
       reported as interrupted and may hold a partial image
)";

const char* MarkWord(StatusMark mark) {
  switch (mark) {
    case StatusMark::Absent: return "absent";
    case StatusMark::Pending: return "pending";
    case StatusMark::Ok: return "ok";
    case StatusMark::Failed: return "failed";
  }
  return "?";
}

const char* kComponentNames[kSlotCount] = {"TAVO", "FPGA", "VSTR"};

std::string Format(const char* pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

bool ReadDevicesFile(const std::string& path, std::vector<std::string>& addresses, std::string& error) {
  std::ifstream in(
#ifdef _WIN32
      std::filesystem::u8path(path)
#else
      path
#endif
  );
  if (!in) {
    error = "cannot read the devices file " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t");
    addresses.push_back(line.substr(first, last - first + 1));
  }
  return true;
}

// Where the events go: JSON lines on standard output and in the log, or
// lines for a person.
class Reporter {
 public:
  Reporter(bool json, bool quiet, bool terminal, std::ofstream* log)
      : json_(json), quiet_(quiet), terminal_(terminal && !json && !quiet), log_(log) {}

  void Event(const nlohmann::json& event, const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    if (log_ != nullptr) *log_ << event.dump() << "\n" << std::flush;
    if (json_) {
      std::printf("%s\n", event.dump().c_str());
      std::fflush(stdout);
    } else if (!quiet_ && !line.empty()) {
      Clear();
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      drawn_ = 0;
    }
  }

  // The lines of the devices in flight, redrawn in place on a terminal.
  void Redraw(const std::vector<std::string>& lines) {
    if (!terminal_) return;
    std::lock_guard<std::mutex> hold(lock_);
    Clear();
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    drawn_ = lines.size();
    std::fflush(stdout);
  }

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  bool terminal() const { return terminal_; }

 private:
  void Clear() {
    for (std::size_t i = 0; i < drawn_; ++i) std::printf("\x1b[1A\x1b[2K");
    drawn_ = 0;
  }
  std::mutex lock_;
  const bool json_, quiet_, terminal_;
  std::ofstream* log_;
  std::size_t drawn_ = 0;
};

nlohmann::json DoneEvent(const DeviceRun& run, const UpdateJob& package) {
  nlohmann::json components = nlohmann::json::array();
  for (int slot = 0; slot < kSlotCount; ++slot)
    components.push_back({{"name", kComponentNames[slot]},
                          {"mark", package.slots[slot].IsEmpty() ? "absent" : MarkWord(run.marks[slot])},
                          {"bytes", run.slotSent[slot]}});
  nlohmann::json event = {{"event", "done"},         {"address", run.name},
                          {"outcome", run.outcome},  {"message", run.message},
                          {"components", components}, {"seconds", run.Seconds()}};
  if (run.interrupted) event["interrupted"] = true;
  if (run.state == DeviceRun::State::NotStarted) event["started"] = false;
  return event;
}

std::string MarksText(const DeviceRun& run, const UpdateJob& package) {
  std::string text;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (!text.empty()) text += " ";
    text += std::string(kComponentNames[slot]) + "=" +
            (package.slots[slot].IsEmpty() ? "absent" : MarkWord(run.marks[slot]));
  }
  return text;
}

std::string ProgressLine(const DeviceRun& run) {
  const double seconds = run.Seconds();
  const char* component = run.slot >= 0 ? kComponentNames[run.slot] : "----";
  const double percent = run.length == 0 ? 100.0 : 100.0 * run.sent / run.length;
  const double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0;
  std::string line = run.name + "  " + component + "  " + Format("%5.1f%%", percent) + "  " +
                     std::to_string(run.sent) + "/" + std::to_string(run.length) + "  " +
                     Format("%.2f MB/s", rate / 1e6);
  if (run.programming) line += "  programming";
  else if (rate > 0 && run.length > run.sent) line += "  " + Format("%.0f s left", (run.length - run.sent) / rate);
  return line;
}

int Update(int argc, char** argv) {
  std::vector<std::string> args = platform::Arguments(argc, argv);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first

  CLI::App app{"Writes a Loadwright package (.tvf) to one QM-TAVO device or a whole fleet.", "tavo-update"};
  app.footer(kFooter);
  std::string packagePath, devicesFile, logPath;
  std::vector<std::string> addressTexts;
  unsigned parallel = 16, stopAfter = 0;
  bool safeboot = false, json = false, quiet = false;
  double replyWait = kReplyWaitMilliseconds / 1000.0;
  app.add_option("PACKAGE", packagePath, "the package to write")->required();
  app.add_option("ADDRESS", addressTexts, "a device's IPv4 address (A.B.C.D)");
  app.add_option("-f,--devices", devicesFile, "more addresses, one a line");
  app.add_option("-j,--parallel", parallel, "devices written at once")->check(CLI::Range(1u, 1024u))->capture_default_str();
  app.add_option("--stop-after", stopAfter, "start no further devices once K have failed")->check(CLI::Range(1u, 1000000u));
  app.add_flag("--safeboot", safeboot, "the backup commands (BACK UP), as the window's Safeboot box");
  app.add_option("--reply-wait", replyWait, "the stall limit in seconds: the longest wait for a reply or a send")
      ->check(CLI::Range(0.1, 86400.0))->capture_default_str();
  app.add_flag("--json", json, "JSON Lines on standard output, nothing else there");
  app.add_option("--log", logPath, "append the same JSON events to this file");
  app.add_flag("-q,--quiet", quiet, "no progress and no table: the exit status says it");
  app.set_version_flag("--version", std::string("tavo-update ") + LW_VERSION);
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }

  if (!devicesFile.empty()) {
    std::string error;
    if (!ReadDevicesFile(devicesFile, addressTexts, error)) {
      std::fprintf(stderr, "tavo-update: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (addressTexts.empty()) {
    std::fprintf(stderr, "tavo-update: no device: give an ADDRESS or --devices FILE (--help tells more)\n");
    return kExitUsage;
  }
  std::vector<DeviceRun> devices(addressTexts.size());
  for (std::size_t i = 0; i < addressTexts.size(); ++i) {
    if (!ParseAddress(addressTexts[i], devices[i].address.data())) {
      std::fprintf(stderr, "tavo-update: not an IPv4 address: %s\n", addressTexts[i].c_str());
      return kExitUsage;
    }
    devices[i].name = FormatAddress(devices[i].address.data());
    for (std::size_t k = 0; k < i; ++k)
      if (devices[k].name == devices[i].name) {
        // Two runs to one device at once would interleave two writes.
        std::fprintf(stderr, "tavo-update: %s is given twice\n", devices[i].name.c_str());
        return kExitUsage;
      }
  }

  std::ofstream log;
  if (!logPath.empty()) {
    log.open(logPath, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "tavo-update: cannot write the log %s\n", logPath.c_str());
      return kExitUsage;
    }
  }

  // Loaded once, as the window loads it, and shared by every device.
  UpdateJob package;
  CapturedView view;
  const LoadResult loaded = LoadPackage(package, packagePath.c_str(), view);
  if (!loaded.Ok()) {
    std::fprintf(stderr, "tavo-update: %s: %s\n", packagePath.c_str(), loaded.Text());
    return kExitPackage;
  }

  std::atomic<bool> stop{false};
  platform::RaiseOnInterrupt(stop);
  Reporter reporter(json, quiet, platform::StandardOutputIsTerminal(), logPath.empty() ? nullptr : &log);
  reporter.Event({{"event", "package"}, {"path", packagePath}, {"version", view.version}, {"date", view.date},
                  {"devices", devices.size()}},
                 reporter.json() ? "" : "writing " + packagePath + " (" + view.version + ", " + view.date + ") to " +
                                            std::to_string(devices.size()) + " device" +
                                            (devices.size() == 1 ? "" : "s"));

  FleetOptions options;
  options.parallel = parallel;
  options.stopAfter = stopAfter;
  options.safeboot = safeboot;
  options.session.replyWaitMilliseconds = static_cast<int>(replyWait * 1000);
  const auto started = std::chrono::steady_clock::now();

  auto changed = [&](DeviceRun& run) {
    std::unique_lock<std::mutex> hold(run.lock);
    if (run.state == DeviceRun::State::Running) {
      hold.unlock();
      reporter.Event({{"event", "start"}, {"address", run.name}}, reporter.terminal() ? "" : run.name + " started");
      return;
    }
    const nlohmann::json event = DoneEvent(run, package);
    const std::string line = run.name + " " + (run.outcome == Outcome::kWritten ? "written" : "FAILED") + ": " +
                             std::to_string(run.outcome) + " " + run.message + " (" + MarksText(run, package) + ", " +
                             Format("%.1f s", run.Seconds()) + ")";
    hold.unlock();
    reporter.Event(event, line);
  };

  std::atomic<bool> finished{false};
  std::thread display([&] {
    // At most ten redraws a second: the devices in flight, one line each.
    while (!finished) {
      std::vector<std::string> lines;
      for (const DeviceRun& run : devices) {
        std::lock_guard<std::mutex> hold(run.lock);
        if (run.state == DeviceRun::State::Running) lines.push_back(ProgressLine(run));
      }
      reporter.Redraw(lines);
      platform::SleepMilliseconds(100);
    }
    reporter.Redraw({});
  });
  RunFleet(package, devices, options, stop, changed);
  finished = true;
  display.join();

  unsigned written = 0, failed = 0;
  for (DeviceRun& run : devices) {
    if (run.state == DeviceRun::State::NotStarted) changed(run);
    (run.outcome == Outcome::kWritten ? written : failed)++;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string table;
  if (!json && !quiet) {
    char row[512];
    std::snprintf(row, sizeof row, "\n%-15s %7s  %-40s %-38s %8s %12s\n", "address", "outcome", "message", "marks",
                  "time", "bytes");
    table += row;
    for (const DeviceRun& run : devices) {
      std::snprintf(row, sizeof row, "%-15s %7d  %-40s %-38s %7.1fs %12llu\n", run.name.c_str(), run.outcome,
                    run.message.c_str(), MarksText(run, package).c_str(), run.Seconds(),
                    static_cast<unsigned long long>(run.bytes));
      table += row;
    }
  }
  reporter.Event({{"event", "summary"}, {"devices", devices.size()}, {"written", written}, {"failed", failed},
                  {"seconds", seconds}, {"interrupted", stop.load()}},
                 table + std::to_string(written) + " of " + std::to_string(devices.size()) + " written, " +
                     std::to_string(failed) + " failed" + (stop ? ", interrupted" : "") + " in " +
                     Format("%.1f s", seconds));
  if (quiet)
    for (const DeviceRun& run : devices)
      if (run.outcome != Outcome::kWritten)
        std::fprintf(stderr, "tavo-update: %s: %s\n", run.name.c_str(), run.message.c_str());
  if (stop) return kExitInterrupted;
  return failed == 0 ? kExitWritten : kExitDeviceFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Update(argc, argv);
  } catch (const std::exception& e) {
    // Out of memory or a broken standard stream: said, never an abort.
    std::fprintf(stderr, "tavo-update: %s\n", e.what());
    return kExitPackage;
  }
}
