#include "history.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "device/address.h"
#include "json_line.h"
#include "options.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "tools/common/escape.h"

namespace update {
namespace {

const char kFooter[] = R"help(
Reads run records (the files tavo-update --log writes; several, one a site,
read as one) and prints one row a device, in address order: its last attempt
(time, run, outcome, message), its last success (time, run, version, build
date, SHA-256, signer, user@host), how many attempts (writes tried; a device
skipped as already written, or never started, adds none) and how many failed.
A device that failed after its last success says so ("failed since").
Lines that are not whole events are skipped, said on standard error.

--json: one object a line: address, state, attempts, failures, last_attempt
{time, run, outcome, message}, last_success {time, run, version, build_date,
sha256, commands, signed_by, user, host} (null when never written), holds
{sha256, commands, version, run, time}: what the device holds by the record,
as --skip-written decides (null when it holds nothing known), and record: the
record its latest event came from (with one record a site, its site).
--output FILE writes those lines to FILE as well, replaced whole, whatever
standard output gets.

exit status: 0 the table was printed, 2 usage or a record that cannot be read
)help";

// A device's state in a word.
std::string StateOf(const record::DeviceMemory& device) {
  if (device.attempts == 0) return device.stateWritten ? "written" : "never tried";
  if (device.attemptOutcome == 0) return "written";
  return device.successTime.empty() ? "never written" : "failed since";
}

// Devices in address order, numbers before anything that is none.
std::vector<const std::pair<const std::string, record::DeviceMemory>*> Ordered(const record::Memory& memory,
                                                                             const std::vector<std::string>& only) {
  std::vector<const std::pair<const std::string, record::DeviceMemory>*> rows;
  for (const auto& device : memory.devices)
    if (only.empty() || std::find(only.begin(), only.end(), device.first) != only.end()) rows.push_back(&device);
  auto key = [](const std::string& address) {
    std::uint8_t octets[4];
    if (!ParseAddress(address, octets)) return std::make_pair(1ull << 32, address);
    return std::make_pair(static_cast<unsigned long long>(octets[0]) << 24 | octets[1] << 16 | octets[2] << 8 | octets[3],
                          std::string());
  };
  std::sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return key(a->first) < key(b->first); });
  return rows;
}

}  // namespace

std::string HistoryText(const record::Memory& memory, const std::vector<std::string>& only) {
  std::vector<std::vector<std::string>> table = {{"address", "state", "attempts", "failures", "last attempt", "run",
                                                  "outcome", "message", "last success", "run", "version",
                                                  "build date", "sha256", "signed by", "by"}};
  for (const auto* row : Ordered(memory, only)) {
    const record::DeviceMemory& d = row->second;
    std::vector<std::string> cells = {ForTerminal(row->first), StateOf(d), std::to_string(d.attempts),
                                      std::to_string(d.failures)};
    if (d.attempts > 0)
      cells.insert(cells.end(), {d.attemptTime, d.attemptRun, std::to_string(d.attemptOutcome),
                                 ForTerminal(d.attemptMessage)});
    else
      cells.insert(cells.end(), {"-", "-", "-", "-"});
    if (!d.successTime.empty()) {
      const record::RunPackage* p = d.successPackage;
      cells.insert(cells.end(),
                   {d.successTime, d.successRun, p ? ForTerminal(p->version) : "?", p ? p->buildDate : "?",
                    p ? p->sha256.substr(0, 16) : "?",
                    p ? (p->signedBy.empty() ? "unsigned" : p->signedBy.substr(0, 16)) : "?",
                    p ? ForTerminal(p->user + "@" + p->host) : "?"});
    } else {
      cells.insert(cells.end(), {"never", "-", "-", "-", "-", "-", "-"});
    }
    table.push_back(cells);
  }
  std::vector<std::size_t> widths(table[0].size(), 0);
  for (const auto& cells : table)
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  std::string text;
  for (const auto& cells : table) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const bool number = i == 2 || i == 3 || i == 6;
      const std::string pad(widths[i] - cells[i].size(), ' ');
      line += number ? pad + cells[i] : cells[i] + (i + 1 < cells.size() ? pad : "");
      if (i + 1 < cells.size()) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string HistoryJson(const record::Memory& memory, const std::vector<std::string>& only) {
  std::string text;
  for (const auto* row : Ordered(memory, only)) {
    const record::DeviceMemory& d = row->second;
    JsonObject line;
    line.Text("address", row->first).Text("state", StateOf(d)).Unsigned("attempts", d.attempts).Unsigned("failures", d.failures);
    line.Text("record", d.source);
    if (d.attempts > 0)
      line.Raw("last_attempt", JsonObject()
                                   .Text("time", d.attemptTime)
                                   .Text("run", d.attemptRun)
                                   .Number("outcome", d.attemptOutcome)
                                   .Text("message", d.attemptMessage)
                                   .Render());
    else
      line.Null("last_attempt");
    // What --skip-written decides by: the package the device holds now, by the record.
    if (d.stateWritten && d.statePackage != nullptr)
      line.Raw("holds", JsonObject()
                            .Text("sha256", d.statePackage->sha256)
                            .Text("commands", d.statePackage->commands)
                            .Text("version", d.statePackage->version)
                            .Text("run", d.heldRun)
                            .Text("time", d.heldTime)
                            .Render());
    else
      line.Null("holds");
    if (!d.successTime.empty()) {
      JsonObject success;
      success.Text("time", d.successTime).Text("run", d.successRun);
      if (const record::RunPackage* p = d.successPackage) {
        success.Text("version", p->version).Text("build_date", p->buildDate).Text("sha256", p->sha256);
        success.Text("commands", p->commands);
        if (p->signedBy.empty()) success.Null("signed_by");
        else success.Text("signed_by", p->signedBy);
        success.Text("user", p->user).Text("host", p->host);
      }
      line.Raw("last_success", success.Render());
    } else {
      line.Null("last_success");
    }
    text += line.Render() + "\n";
  }
  return text;
}

int History(const std::vector<std::string>& arguments) {
  CLI::App app{"Prints what run records say of each device: its last attempt and its last success.",
               "tavo-update history"};
  SetUpCommandLine(app, kFooter);
  bool json = false;
  std::vector<std::string> addresses, logs;
  app.add_flag("--json", json, "one JSON object a line");
  app.add_option("--address", addresses, "only this device (again for more)")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string output;
  CLI::Option* outputOption =
      app.add_option("--output", output, "also write the JSON lines to this file, replaced whole");
  app.add_option("LOG", logs, "a run record (--log of tavo-update); several are read as one")->required();
  const int parsed = ParseCommandLine(app, arguments);
  if (parsed >= 0) return parsed;
  if (outputOption->count() > 0 && output.empty()) {
    std::fprintf(stderr, "tavo-update history: --output was given an empty file name\n");
    return kExitUsage;
  }
  std::vector<std::string> only;
  for (const std::string& text : addresses) {
    std::uint8_t octets[4];
    if (!ParseAddress(text, octets)) {
      std::fprintf(stderr, "tavo-update history: not an IPv4 address: %s\n", Quoted(text).c_str());
      return kExitUsage;
    }
    only.push_back(FormatAddress(octets));
  }
  record::Memory memory;
  for (const std::string& log : logs) {
    std::string error;
    std::unique_ptr<platform::RawFile> file = platform::OpenSharedForReading(log, error);
    memory.lines = memory.skippedLines = memory.firstSkippedLine = 0;
    memory.source = log;
    const bool read = file && record::ReadRecord(
                                  [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
                                    return file->Read(buffer, size, got, reason);
                                  },
                                  memory, error);
    if (!read) {
      std::fprintf(stderr, "tavo-update history: cannot read %s: %s\n", log.c_str(), error.c_str());
      return kExitUsage;
    }
    const std::string warning = record::SkippedLinesWarning(memory, log);
    if (!warning.empty()) std::fprintf(stderr, "tavo-update history: %s\n", warning.c_str());
  }
  if (!output.empty()) {
    std::string error;
    const std::string lines = HistoryJson(memory, only);
    std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(output, error);
    if (!file || !file->Write(lines.data(), lines.size(), error) || !file->Commit(error)) {
      std::fprintf(stderr, "tavo-update history: %s\n", error.c_str());
      return kExitOutputLost;
    }
  }
  const std::string text = json ? HistoryJson(memory, only) : HistoryText(memory, only);
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!written) {
    std::fprintf(stderr, "tavo-update history: the output could not be written\n");
    return kExitOutputLost;
  }
  return kExitWritten;
}

}  // namespace update
