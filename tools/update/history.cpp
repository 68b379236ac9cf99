#include "history.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "cli.h"
#include "device/address.h"
#include "json_line.h"
#include "options.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/terminal.h"
#include "record_file.h"
#include "resources/product.h"
#include "tools/common/escape.h"

namespace update {
namespace {

const char kFooter[] = R"help(
Reads run records (the files tavo-update --log writes; one a site) and prints
one row a device of each record, the records in the order given, the devices
in address order: the site (the record's name without .log or .jsonl, its
path where two are alike), the device's state by its record, its last
attempt (time, run, outcome, message), its last success (time, run, version,
build date, SHA-256, signer, user@host), how many attempts (writes begun; a
device skipped as already written, or never started, adds none) and how many
failed. Devices of two sites are two rows, whatever their addresses.

A record's rotated parts beside it (LOG.1, LOG.2, ... as logrotate leaves
them, uncompressed) are read with it, oldest first, so that a run a
rotation cut in two reads as one run; a part given beside its record
(history site.log.1 site.log) is read once, with it.

A device's state is decided by its record's events in the order they were
written, never by their times: the last attempt that reached the device (it
took a command and did not refuse it) decides. "written": it ended written;
"failed": it failed; "interrupted": it was interrupted, or it started and
has no end in the record (killed, crashed, its end not written). One with
no end decides until an attempt begun after it reaches the device; while a
run holds the record it may still be writing, and decides ("no end yet, a
run holds the record"). Those that reached the device may have left it
holding a partial image, and say so. Attempts that reached nothing leave
the device as it was: "failed, not reached" where nothing ever reached it.
"never written": no attempt. Only a device whose state is written holds a
package (--skip-written skips only those, with this package and these
commands).
Lines that are not whole events are skipped, said on standard error.

--json: one object a line: site, record (as given), address, state, reached,
may_hold_partial, may_be_writing, attempts, failures, last_attempt {time,
run, attempt, outcome, message, reached, interrupted} (null: none),
last_success {time, run, version, build_date, sha256, commands, signed_by,
user, host} (null: never written), holds {sha256, commands, version, run,
time}: what the
device holds by the record (null when it holds nothing known). With --sha256
(and --safeboot), would_write: whether tavo-update --skip-written would
write that package to the device, and verdict, its words ("would write",
"already written (run RUN, TIME)").
--output FILE writes those lines to FILE as well, replaced whole, whatever
standard output gets.

LOG - reads a record from standard input. The rows fit COLUMNS characters
when it is set, else the terminal's width: the columns on the right that do
not fit are left out (said on standard error); a pipe or a file gets them all.

exit status:
  0  the rows were printed
  2  usage, or a record that cannot be read
  4  the rows could not all be written: --output (its folder missing or not
     writable, a full disk) or standard output (closed, or a full disk);
     standard error says which
)help";

// A device's state for a person: the verdict, and whether it reached the device.
std::string StateText(const record::Verdict& verdict) {
  if (verdict.mayBeWriting) return "no end yet, a run holds the record: may hold a partial image";
  std::string text = record::StateName(verdict.state);
  if (verdict.state == record::DeviceState::kFailed || verdict.state == record::DeviceState::kInterrupted)
    text += verdict.mayHoldPartial ? ": may hold a partial image" : (verdict.reached ? "" : ", not reached");
  return text;
}

using Row = std::pair<const std::string, record::DeviceMemory>;

// The columns a row keeps however narrow the terminal: site, address, state.
constexpr std::size_t kKeptColumns = 3;

// The file name that stands for standard input.
const char kStandardStream[] = "-";

// Devices in address order (those of `only` when it is not empty).
std::vector<const Row*> Ordered(const record::Memory& memory, const std::vector<std::string>& only) {
  // The rows are pointers into memory.devices, so they are good only while that memory lives
  // unchanged. The walk goes over the record's devices, not over `only`: an address asked for
  // twice still gives one row, and one the record does not have gives none.
  std::vector<const Row*> rows;
  for (const auto& device : memory.devices)
    if (only.empty() || std::find(only.begin(), only.end(), device.first) != only.end()) rows.push_back(&device);
  auto key = [](const std::string& address) {
    std::uint8_t octets[4] = {};
    ParseAddress(address, octets);  // the reader keeps dotted addresses only
    return static_cast<unsigned long long>(octets[0]) << 24 | octets[1] << 16 | octets[2] << 8 | octets[3];
  };
  std::sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) { return key(a->first) < key(b->first); });
  return rows;
}

std::vector<std::string> Cells(const SiteRecord& site, const Row& row) {
  const record::DeviceMemory& d = row.second;
  const record::Verdict verdict = record::VerdictOf(d, site.memory.runHoldsRecord);
  std::vector<std::string> cells = {ForTerminal(site.site), row.first, StateText(verdict),
                                    std::to_string(d.attempts), std::to_string(verdict.failures)};
  if (d.last.Exists() && !d.last.open)
    cells.insert(cells.end(), {d.last.time, d.last.run, std::to_string(d.last.outcome), ForTerminal(d.last.message)});
  else if (d.last.Exists())
    cells.insert(cells.end(), {d.last.time, d.last.run, "-", "started, no end in the record"});
  else
    cells.insert(cells.end(), {"-", "-", "-", "-"});
  if (d.lastSuccess.Exists()) {
    const record::RunPackage* p = d.lastSuccess.package;
    cells.insert(cells.end(), {d.lastSuccess.time, d.lastSuccess.run, p ? ForTerminal(p->version) : "?",
                               p ? p->buildDate : "?", p ? p->sha256.substr(0, 16) : "?",
                               p ? (p->signedBy.empty() ? "unsigned" : p->signedBy.substr(0, 16)) : "?",
                               p ? ForTerminal(p->user + "@" + p->host) : "?"});
  } else {
    cells.insert(cells.end(), {"never", "-", "-", "-", "-", "-", "-"});
  }
  return cells;
}

// An open attempt is reported as interrupted even when its own flag is not set. Its outcome and
// message are null rather than left out, so the object has the same keys either way.
std::string AttemptJson(const record::Attempt& a) {
  JsonObject attempt;
  attempt.Text("time", a.time).Text("run", a.run).Unsigned("attempt", a.number);
  if (a.open) attempt.Null("outcome").Null("message");
  else attempt.Number("outcome", a.outcome).Text("message", a.message);
  return attempt.Flag("reached", a.reached).Flag("interrupted", a.interrupted || a.open).Render();
}

// Without a package the keys from version to host are missing altogether, while a package without
// a signer has signed_by null: a reader can tell unknown from unsigned.
std::string SuccessJson(const record::Attempt& a) {
  JsonObject success;
  success.Text("time", a.time).Text("run", a.run);
  if (const record::RunPackage* p = a.package) {
    success.Text("version", p->version).Text("build_date", p->buildDate).Text("sha256", p->sha256);
    success.Text("commands", p->commands);
    if (p->signedBy.empty()) success.Null("signed_by");
    else success.Text("signed_by", p->signedBy);
    success.Text("user", p->user).Text("host", p->host);
  }
  return success.Render();
}

std::string RowJson(const SiteRecord& site, const Row& row, const HistoryQuery& query) {
  const record::DeviceMemory& d = row.second;
  const record::Verdict verdict = record::VerdictOf(d, site.memory.runHoldsRecord);
  JsonObject line;
  line.Text("site", site.site).Text("record", site.memory.source).Text("address", row.first);
  line.Text("state", record::StateName(verdict.state)).Flag("reached", verdict.reached);
  line.Flag("may_hold_partial", verdict.mayHoldPartial).Flag("may_be_writing", verdict.mayBeWriting);
  line.Unsigned("attempts", d.attempts).Unsigned("failures", verdict.failures);
  if (d.last.Exists()) line.Raw("last_attempt", AttemptJson(d.last));
  else line.Null("last_attempt");
  if (d.lastSuccess.Exists()) line.Raw("last_success", SuccessJson(d.lastSuccess));
  else line.Null("last_success");
  if (const record::RunPackage* p = verdict.holds)
    line.Raw("holds", JsonObject()
                          .Text("sha256", p->sha256)
                          .Text("commands", p->commands)
                          .Text("version", p->version)
                          .Text("run", verdict.heldRun)
                          .Text("time", verdict.heldTime)
                          .Render());
  else
    line.Null("holds");
  if (!query.sha256.empty()) {
    const record::Held held = record::HeldBy(verdict, query.sha256, query.commands);
    line.Flag("would_write", !held.written).Text("verdict", record::CheckVerdict(held));
  }
  return line.Render();
}

// A table whose columns are as wide as their widest cell, numbers to the
// right; within `width` characters (0: any) by leaving out the columns on the
// right that do not fit (never the first three), `shown` of them kept.
std::string Aligned(const std::vector<std::vector<std::string>>& table, const std::vector<bool>& number,
                    std::size_t width, std::size_t& shown) {
  std::vector<std::size_t> widths(table[0].size(), 0);
  for (const auto& cells : table)
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  shown = widths.size();
  if (width != 0) {
    std::size_t used = 0;
    for (shown = 0; shown < widths.size(); ++shown) {
      const std::size_t wider = used + (shown == 0 ? 0 : 2) + widths[shown];
      if (shown >= kKeptColumns && wider > width) break;
      used = wider;
    }
  }
  std::string text;
  for (const auto& cells : table) {
    std::string line;
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string pad(widths[i] - cells[i].size(), ' ');
      line += number[i] ? pad + cells[i] : cells[i] + (i + 1 < shown ? pad : "");
      if (i + 1 < shown) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

// Reads each record into a site of its own, its rotated parts first (a
// part given beside its record is read with it, once); false (said)
// when one cannot be read.
bool ReadSites(const std::vector<std::string>& given, std::vector<SiteRecord>& sites) {
  std::vector<std::string> paths;
  for (const std::string& path : given) {
    const std::string from = record::RotatedFrom(path);
    const bool withItsRecord = !from.empty() && std::find(given.begin(), given.end(), from) != given.end();
    if (!withItsRecord) paths.push_back(path);
  }
  const std::vector<std::string> names = SiteNames(paths);
  sites.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SiteRecord& site = sites[i];
    site.site = names[i];
    site.memory.source = paths[i];
    // Standard input is a record of its own: it has no rotated parts and no
    // lock. A run that holds a record, before or while it is read, may still
    // be writing what has no end in it.
    const bool standardInput = paths[i] == kStandardStream;
    site.memory.runHoldsRecord = !standardInput && record::RunHoldsRecord(paths[i]);
    const std::vector<std::string> parts =
        standardInput ? std::vector<std::string>{paths[i]} : record::RecordParts(paths[i]);
    for (const std::string& part : parts) {
      std::string error, warning;
      std::unique_ptr<platform::RawFile> file =
          part == kStandardStream ? platform::StandardInput() : platform::OpenSharedForReading(part, error);
      const bool read = file && record::ReadFileOfRecord(
                                    [&](char* buffer, std::size_t size, std::size_t& got, std::string& reason) {
                                      return file->Read(buffer, size, got, reason);
                                    },
                                    part, site.memory, warning, error);
      if (!read) {
        std::fprintf(stderr, "tavo-update history: cannot read %s: %s\n", part.c_str(), error.c_str());
        return false;
      }
      if (!warning.empty()) std::fprintf(stderr, "tavo-update history: %s\n", warning.c_str());
    }
    site.memory.runHoldsRecord = site.memory.runHoldsRecord || record::RunHoldsRecord(paths[i]);
  }
  return true;
}

// Writes `lines` to `path`, replaced whole; false (said) when it cannot.
bool WriteOutput(const std::string& path, const std::string& lines) {
  std::string error;
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(path, error);
  // The chain stops at the first failure, so Commit is reached only once the whole text has been
  // written.
  if (file && file->Write(lines.data(), lines.size(), error) && file->Commit(error)) return true;
  std::fprintf(stderr, "tavo-update history: --output %s cannot be written: %s\n", path.c_str(), error.c_str());
  return false;
}

}  // namespace

std::vector<std::string> SiteNames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  std::map<std::string, unsigned> count;
  for (const std::string& path : paths) {
    // Both slash and backslash end a folder's name; a path with neither is taken from its first
    // character.
    std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    for (const char* suffix : {".jsonl", ".log"}) {
      const std::size_t length = std::char_traits<char>::length(suffix);
      // The name must be longer than the suffix, so a file called just .log keeps its name instead
      // of becoming empty. At most one suffix goes: line.log.jsonl becomes line.log.
      if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
        name.erase(name.size() - length);
        break;
      }
    }
    names.push_back(name);
    ++count[name];
  }
  // Needs the finished counts, hence a second pass. With a/line.log and b/line.jsonl both names
  // are "line", the count is 2, and both become their paths; a lone c/press.log stays "press".
  for (std::size_t i = 0; i < names.size(); ++i)
    if (count[names[i]] > 1) names[i] = paths[i];
  return names;
}

std::string HistoryText(const std::vector<SiteRecord>& sites, const HistoryQuery& query, std::size_t width,
                        std::size_t& shown, std::size_t& columns) {
  std::vector<std::vector<std::string>> table = {{"site", "address", "state", "attempts", "failures",
                                                  "last attempt", "run", "outcome", "message", "last success", "run",
                                                  "version", "build date", "sha256", "signed by", "by"}};
  for (const SiteRecord& site : sites)
    for (const Row* row : Ordered(site.memory, query.only)) table.push_back(Cells(site, *row));
  std::vector<bool> number(table[0].size(), false);
  number[3] = number[4] = number[7] = true;
  columns = table[0].size();
  return Aligned(table, number, width, shown);
}

std::string HistoryJson(const std::vector<SiteRecord>& sites, const HistoryQuery& query) {
  // Each object ends its own line, so no matching device gives an empty text.
  std::string text;
  for (const SiteRecord& site : sites)
    for (const Row* row : Ordered(site.memory, query.only)) text += RowJson(site, *row, query) + "\n";
  return text;
}

// How wide the rows may be: COLUMNS when set, else the terminal's width; 0
// (any) for a pipe or a file.
std::size_t TableWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    const long value = std::strtol(columns, &end, 10);
    if (*end == '\0' && value > 0 && value < 100000) return static_cast<std::size_t>(value);
  }
  const platform::TerminalInfo terminal = platform::StandardOutputTerminal();
  return terminal.terminal ? static_cast<std::size_t>(terminal.columns) : 0;
}

int History(const std::vector<std::string>& arguments, bool outputClosed) {
  CLI::App app{"Prints what run records say of each device: its state, its last attempt and its last success.",
               "tavo-update history"};
  SetUpCommandLine(app, kFooter);
  bool json = false, safeboot = false;
  std::vector<std::string> addresses, logs;
  std::string output;
  HistoryQuery query;
  app.add_flag("--json", json, "one JSON object a line");
  Repeatable(app.add_option("--address", addresses, "only this device, in each record (again for more)"))
      ->option_text("A");
  app.add_option("--sha256", query.sha256, "with --json: say whether --skip-written would write this package")
      ->option_text("HEX");
  app.add_flag("--safeboot", safeboot, "with --sha256: written with the backup commands (BACK UP)");
  NamesFile(app.add_option("--output", output, "also write the JSON lines to this file, replaced whole"))
      ->option_text("FILE");
  NamesFile(app.add_option("LOG", logs, "a run record (--log of tavo-update), one a site; - for standard input"))
      ->required();
  app.set_version_flag("--version", std::string("tavo-update ") + LW_VERSION, "show the program's version and end");
  const int parsed = ParseCommandLine(app, arguments, kHistoryCommandLine);
  if (parsed >= 0) return parsed;
  auto refused = [](const std::string& message) { return RefuseCommandLine(kHistoryCommandLine, message); };
  if (std::count(logs.begin(), logs.end(), kStandardStream) > 1) return refused("standard input (-) is read once");
  for (const std::string& text : addresses) {
    std::uint8_t octets[4];
    const std::string fault = ParseAddress(text, octets) ? IsDeviceAddress(octets) ? "" : "not a device's address"
                                                         : AddressFault(text);
    if (!fault.empty())
      return refused(fault == "not an IPv4 address" ? fault + ": " + Quoted(text) : Quoted(text) + ": " + fault);
    query.only.push_back(FormatAddress(octets));
  }
  std::transform(query.sha256.begin(), query.sha256.end(), query.sha256.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
  if (!query.sha256.empty() && (query.sha256.size() != 64 ||
                                query.sha256.find_first_not_of("0123456789abcdef") != std::string::npos))
    return refused("--sha256 takes the package's SHA-256, 64 hexadecimal digits: " + Quoted(query.sha256));
  query.commands = safeboot ? "BACK UP" : "VER UP";
  std::vector<SiteRecord> sites;
  if (!ReadSites(logs, sites)) return kExitUsage;
  if (!output.empty() && !WriteOutput(output, HistoryJson(sites, query))) return kExitOutputLost;
  if (outputClosed) {
    std::fprintf(stderr, "tavo-update history: standard output is closed: the rows were not printed\n");
    return kExitOutputLost;
  }
  std::size_t shown = 0, columns = 0;
  const std::string text = json ? HistoryJson(sites, query) : HistoryText(sites, query, TableWidth(), shown, columns);
  if (shown < columns)
    std::fprintf(stderr, "tavo-update history: %zu of %zu columns shown, to fit %zu characters (--json has them all)\n",
                 shown, columns, TableWidth());
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!written) {
    std::fprintf(stderr, "tavo-update history: the output could not be written\n");
    return kExitOutputLost;
  }
  return kExitWritten;
}

}  // namespace update
