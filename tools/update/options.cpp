/*
 * Turns the command line into Options and then into the list of devices, refusing what cannot make
 * a run. ParseOptions binds each option to a field, lets CLI11 fill them, then checks the
 * combinations that one option's own check cannot see. ReadDevices and RequestedBy work on the
 * Options it filled, so they come after it. ReadDevices joins the addresses of the command line
 * and of the devices file into one list and gives each device its address and name. Refusals of
 * the command line go through Usage; ReadDevices and CheckUserName hand back an error text
 * instead.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <vector>

#include "device/address.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/trust_policy.h"
#include "resources/product.h"
#include "run_reports.h"
#include "tools/common/escape.h"

namespace update {
namespace {

// Printed as it stands, line breaks included. The raw string needs its own delimiter (help),
// because the text itself holds a closing parenthesis followed by a quote, in the "already
// written" example, which would end a plain raw string. The defaults named here (300, 5, 10, 64)
// are repeated in the option texts below and must change together with them.
const char kFooter[] = R"help(
Each device is written as the window writes it: one connection per component
(TAVO, FPGA, VSTR), the same command lines and replies, the 500 ms pauses, and
the window's outcome and message. The package is loaded once and shared.

With --trusted-keys the package must carry a signature (PACKAGE.sig beside it,
or --signature SIG) by one of the keys in that file: ECDSA over P-256 of the
SHA-256 of the whole file, as `openssl dgst -sha256 -sign` makes it. It is
checked before any connection. --check does everything up to the first
connection (the package, its signature, the addresses, the devices file) and
connects nowhere: it exits as a real run would start, 0 when one could.

The machine's trust policy (Linux: /etc/loadwright/trusted-keys.pem;
Windows: HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright, TrustedKeys)
binds every run: the package must be signed by one of its keys, with no
option given; --trusted-keys may narrow them, never widen them.

Every JSON event carries its time (ISO 8601, UTC); the package event says
what was written (version, build date, SHA-256, bytes, signer) and by whom
(user: the effective user; requested_by: who asked, from --requested-by or,
under sudo, SUDO_USER; host, tool). The events are described in
docs/events.md.

Re-runs: the log is the site's memory. With --skip-written, a device that
the log says is written with this package (its SHA-256) and these commands is
not written again ("already written (run RUN, TIME)"); one that failed, was
interrupted, may hold a partial image, or holds another package is. The
log's order decides, never its clock: the last attempt that reached the
device counts, and one that started with no end in the log (a run killed
mid-write) is interrupted until a later attempt reaches the device. A run
holds the log for as long as it writes: one with --skip-written alone,
others side by side; another run waits up to --lock-wait seconds (300) for
it, then gives up (exit 2, nothing sent); Ctrl+C ends the wait at once. The
lock is LOG.lock beside the log (0600): no reader of the log can hold a run
off, and no rotation moves it. No device is written before its start is in
the log: when the log cannot take the run's first line, nothing is sent;
when it cannot take a device's start, no further device starts (exit 4). A
dry run (--check) reads the log and writes none.

The log is the site's memory only where no one else could have written it:
a log that is a symbolic link, owned by another user than you or root, or
writable by its group or others, or in a folder of which any of that is
true, is refused (exit 2, before anything is sent). A log made here is 0640:
give it a group (chgrp) to let that group read it. A log rotated under a run
(logrotate: create or copytruncate) is followed to its new file, which the
run starts with its package event; --skip-written and history read the
rotated parts (LOG.1, LOG.2, ..., uncompressed) before the log, oldest first.

Retries: with --retries N, a device that was not reached (no command went
out, or the device refused it: nothing could have changed it) is tried again
after --retry-wait seconds (5), doubled each time, with 25% jitter, at most
300; --retry-any retries every failure, writing the device again from its
first component. With --max-failed PERCENT, once --min-attempted devices (10)
have ended and more than PERCENT of them failed, no further device starts
(the rest "not started: failure threshold"; exit 3).

--junit FILE and --metrics FILE write the run's end as JUnit XML (a testcase
a device; one not started is a failure, as the summary counts it) and in the
Prometheus text format (for node-exporter's textfile collector), each whole
under a temporary name and renamed, at the end of every run, an interrupted
one too; their folders are checked before anything is sent. Every metric
carries the label metrics_file (the file's name without .prom), so that the
files of several runs in one textfile folder never clash, and each
--metrics-label NAME=VALUE given (a site, a line).

tavo-update history [--json] [--address A]... LOG... prints each site's
devices: their state by the log, last attempt and last success
(tavo-update history --help).

A devices file holds one address a line; "#" starts a comment (a line of its
own, or after an address), and blank lines are ignored.

A FILE given as - is a standard stream: -f - reads the addresses from
standard input; --log - puts the events on standard output as --json does
(there is no file, so no lock, and --skip-written needs a record it can read);
--junit - and --metrics - write their report there at the run's end, with
nothing else on it (as -q: failures are said on standard error). Standard
output takes one of these.

Every device is written from one event loop: -j has no bound of its own.
The process raises its limit of open files to the most the system allows
(the hard limit, ulimit -Hn); when that is fewer than -j needs, fewer
devices are written at once (said on standard error). At most --connects
connections (64) are being made at once: a device that never answers holds
its place until --connect-wait ends. On a terminal with more devices in
flight than rows, a line of counts (in flight, written, failed, to start, to
try again) comes first, then the slowest devices in flight.

examples:
  tavo-update update.tvf 192.0.2.10
  tavo-update --skip-written --log site.log --retries 3 update.tvf -f line-3.txt
  tavo-update history site.log
  tavo-update -j 32 --json --log fleet.log update.tvf -f line-3.txt
  tavo-update --safeboot --reply-wait 900 update.tvf 192.0.2.10 192.0.2.11
  tavo-update --trusted-keys makers.pem --check update.tvf -f line-3.txt

exit status:
  0    every device written (or already written, with --skip-written), and
       every line of output written
  1    the package failed its checks or could not be read, or its signature
       was missing or did not verify with any trusted key; also when the
       system's sockets cannot be started, and on an error nothing else
       foresaw (said on standard error)
  2    usage: an unknown option, a bad address, an unreadable devices file,
       a log that cannot be opened (or is held by another run past
       --lock-wait, or someone else could have written it), a name given
       empty, a file name naming no regular file, a
       trusted keys file that is missing, unreadable, or holds no key, a key
       of another kind or a private key, a trust policy that refuses every
       package, a log (in a dry run) or a report that cannot be written
  3    at least one device failed (or was not started after --stop-after or
       the failure threshold)
  4    every device was written, but standard output, the log or a report
       could not be written (a full disk, a closed pipe, a reader that
       stopped reading): the record is incomplete; standard error says
       which; or the log could not take the run's first line, and nothing
       was sent, or a device's start, and no further device was started
  130  interrupted (Ctrl+C, SIGTERM, the terminal or console closed): the
       devices in flight are reported as interrupted; those that had taken
       part of an image may hold a partial image

files:
  /etc/loadwright/trusted-keys.pem
       the machine's trust policy on Linux: every package must be signed by
       one of its keys (Windows:
       HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright, TrustedKeys, the
       full path of such a file)
  the --log file
       the site's run record: one JSON event a line (docs/events.md)
  PACKAGE.sig
       a package's signature, beside it

see also:
  tvf(1), tavo-devsim(1); docs/events.md, docs/trust.md and
  docs/troubleshooting.md (in /usr/share/doc/loadwright/)
)help";

// A devices file larger than this is no list of addresses.
constexpr std::size_t kDevicesFileLimit = 64u << 20;
// How much of a text from outside a message shows.
constexpr std::size_t kQuotedLength = 64;
// The longest name --requested-by takes.
constexpr std::size_t kUserNameLength = 256;

}  // namespace

// Shortens and escapes a text typed by a user or read from a file before it enters a message, so
// that a long or odd argument cannot swamp or garble the line. It stands outside the unnamed
// namespaces, so it can be called from other source files too.
std::string Quoted(const std::string& text) {
  EscapeRules rules;
  rules.keepHighBytes = true;
  rules.most = kQuotedLength;
  return Escaped(text, rules);
}

namespace {

// The file name that stands for a standard stream.
const char kStandardStream[] = "-";

// The package, the devices, how they are written and what is printed.
void DeclareDevices(CLI::App& app, Options& options) {
  // Options are bound by reference: CLI11 writes the fields while it parses, not here, so the
  // Options object must live until then. A field whose option is not given keeps the value it had,
  // which means the defaults named in the texts are words only and must be kept in step with the
  // fields' initial values.
  FleetOptions& fleet = options.fleet;
  // Positional arguments are filled in the order they are declared, so PACKAGE must stay before
  // ADDRESS: the first bare argument is the package and the others are addresses.
  NamesFile(app.add_option("PACKAGE", options.packagePath, "the package to write"))->required();
  // Not required here, since the addresses may all come from --devices; ReadDevices refuses a run
  // that ends up with none.
  app.add_option("ADDRESS", options.addressTexts, "a device's IPv4 address (A.B.C.D)");
  NamesFile(app.add_option("-f,--devices", options.devicesFile,
                           "more addresses, one a line (- for standard input)"))
      ->option_text("FILE");
  // As many as the system lets the process open sockets for (said when fewer).
  app.add_option("-j,--parallel", fleet.parallel,
                 "devices written at once (default 16; fewer, said, when the system allows fewer open files)")
      ->option_text("N")
      ->check(WholeNumber(1, std::numeric_limits<unsigned>::max()));
  // The lower bound of 1 matters: with 0 no connection could ever be started.
  app.add_option("--connects", fleet.connects,
                 "connections being made at once, at most (default 64), so that a site's network never sees more "
                 "handshakes in flight")
      ->option_text("N")
      ->check(WholeNumber(1, std::numeric_limits<unsigned>::max()));
  app.add_option("--stop-after", fleet.stopAfter, "start no further devices once K have failed")
      ->option_text("K")
      ->check(WholeNumber(1, 1000000));
  app.add_flag("--safeboot", fleet.safeboot, "the backup commands (BACK UP), as the window's Safeboot box");
  // Fractions of a second are taken. The range starts above 0, as a limit of 0 would leave a
  // device no time to answer, and ends at 86400, a day.
  app.add_option("--reply-wait", fleet.replyWaitSeconds,
                 "the stall limit in seconds: the longest wait for a whole reply line, or for the device to take "
                 "any byte of a send (default 600)")
      ->option_text("SECONDS")
      ->check(RealNumber(0.1, 86400));
  app.add_option("--connect-wait", fleet.connectWaitSeconds,
                 "the longest wait in seconds for a device to accept the connection (default 30, or the stall "
                 "limit when that is shorter)")
      ->option_text("SECONDS")
      ->check(RealNumber(0.1, 86400));
  app.add_flag("--json", options.json, "JSON Lines on standard output, nothing else there");
  // The value - is kept as a plain path while parsing; StandardOutputFor later turns it into
  // --json and empties the path.
  NamesFile(app.add_option("--log", options.logPath,
                           "append the same JSON events to this file, each line whole (- for standard output: "
                           "--json)"))
      ->option_text("FILE");
  app.add_flag("-q,--quiet", options.quiet, "no progress and no table: the exit status says it");
}

// Trust, the record, retries, the failure threshold and the reports.
void DeclareRecordAndRetries(CLI::App& app, Options& options) {
  FleetOptions& fleet = options.fleet;
  NamesFile(app.add_option(
                "--trusted-keys", options.trustedKeys,
                "PEM public keys (ECDSA P-256): the package must be signed by one of them (and of the machine's "
                "policy)"))
      ->option_text("FILE");
  NamesFile(app.add_option("--signature", options.signature, "the package's signature file (default PACKAGE.sig)"))
      ->option_text("SIG");
  app.add_flag("--check", options.check, "a dry run: check everything, connect nowhere");
  app.add_flag("--skip-written", options.skipWritten,
               "write no device that --log says is written with this package and these commands");
  // Unlike the other waits for a device, 0 is allowed here: it means not waiting for the other run
  // at all.
  app.add_option("--lock-wait", options.lockWaitSeconds,
                 "the longest wait in seconds for another run that holds the log (default 300)")
      ->option_text("SECONDS")
      ->check(RealNumber(0, 86400));
  // Counts the attempts after the first, so 3 allows four attempts in all and 0 means a single
  // one.
  app.add_option("--retries", fleet.retries,
                 "attempts after the first for a device that was not reached (no data taken, no command "
                 "confirmed; default 0)")
      ->option_text("N")
      ->check(WholeNumber(0, 100));
  // The upper bound is the same 300 seconds that caps the doubled waits, so the first wait cannot
  // be set above the cap. From 5 the waits go 5, 10, 20, 40, 80, 160 and then 300, before jitter.
  app.add_option("--retry-wait", fleet.retryWaitSeconds,
                 "seconds before the first retry, doubling each time, with 25% jitter, at most 300 (default 5)")
      ->option_text("SECONDS")
      ->check(RealNumber(0, 300));
  app.add_flag("--retry-any", fleet.retryAny,
               "retry every failure: the device is written again from its first component");
  // The share must be exceeded, not just met: with 20 and ten devices ended, two failures go on
  // and three stop the run. With 0 a single failure is enough once --min-attempted devices have
  // ended, and 100 can never be exceeded.
  app.add_option("--max-failed", fleet.maxFailedPercent,
                 "start no further device once more than PERCENT of those ended have failed")
      ->option_text("PERCENT")
      ->check(RealNumber(0, 100));
  app.add_option("--min-attempted", fleet.minAttempted, "devices ended before --max-failed applies (default 10)")
      ->option_text("N")
      ->check(WholeNumber(1, 1000000));
  NamesFile(app.add_option("--junit", options.junitPath,
                           "write the run as JUnit XML to this file (- for standard output)"))
      ->option_text("FILE");
  NamesFile(app.add_option("--metrics", options.metricsPath,
                           "write the run's metrics in the Prometheus text format to this file (- for standard "
                           "output)"))
      ->option_text("FILE");
  // Its content is checked in ParseOptions, after parsing, because the same rules in CheckUserName
  // also serve the name taken from the environment.
  app.add_option("--requested-by", options.requestedBy,
                 "who asked for the run, recorded as requested_by beside the effective user (default: under sudo, "
                 "the user who ran sudo)")
      ->option_text("NAME");
  Repeatable(app.add_option("--metrics-label", options.metricsLabels,
                            "a label on every metric, beside metrics_file (again for more)"))
      ->option_text("NAME=VALUE");
}

// A first argument that names no file and is a few letters from a command:
// the command mistyped (`tavo-update histroy site.log`). Empty when not.
std::string MistypedCommand(const std::string& first) {
  static const char kCommand[] = "history";
  // A path that exists wins, so a package whose name happens to resemble the command is still
  // taken as a package. The command spelled correctly can arrive here too: main looks only at the
  // first argument, so in `tavo-update -q history site.log` the word history lands in the
  // package's place.
  if (first.size() < 4 || platform::PathExists(first) || Edits(first, kCommand) > 2) return "";
  return Quoted(first) + " is no file and no command: did you mean tavo-update " + kCommand + "?";
}

// An address given where the package goes, and the package among the
// addresses: said so, rather than "not an IPv4 address: update.tvf".
std::string SwappedPackage(const Options& options) {
  // A package name that does not look like an address at all means nothing was swapped. An empty
  // fault (a good address) or another fault (a faulty one) goes on to the loop. The wording is
  // compared with what AddressFault returns, here and in ReadDevices, so changing it there means
  // changing it in both places.
  if (AddressFault(options.packagePath) == "not an IPv4 address") return "";
  for (const std::string& text : options.addressTexts) {
    const bool package = text.size() > 4 && text.compare(text.size() - 4, 4, ".tvf") == 0;
    if (package || (platform::PathExists(text) && !platform::IsSpecialFile(text)))
      return "the package comes first, then the devices: tavo-update " + Quoted(text) + " " +
             Quoted(options.packagePath) + " ...";
  }
  return "";
}

// Standard output carries one thing: the events (--json, --log -), the
// JUnit XML or the metrics, said once the run has ended. Empty, or the refusal.
std::string StandardOutputFor(Options& options) {
  // The three comparisons are taken before any path is cleared below. The two report flags are
  // stored in Options, because once its path is empty nothing else tells that the report was asked
  // for.
  const bool logToOutput = options.logPath == kStandardStream;
  options.junitToOutput = options.junitPath == kStandardStream;
  options.metricsToOutput = options.metricsPath == kStandardStream;
  if (options.packagePath == kStandardStream)
    return "PACKAGE: - is no package file: give its file (its signature goes beside it)";
  // ParseOptions has already refused --skip-written with an empty log path, but - is not empty and
  // so gets as far as this test.
  if (logToOutput && options.skipWritten)
    return "--skip-written needs a record it can read: --log - is standard output";
  // --json and --log - ask for the same events, so together they are one claim. `--json --log -
  // --junit -` counts 1 + 1 + 0 = 2 and is refused, while `--json --log -` counts 1 and passes.
  const int claims = ((options.json || logToOutput) ? 1 : 0) + (options.junitToOutput ? 1 : 0) +
                     (options.metricsToOutput ? 1 : 0);
  if (claims > 1) return "standard output can take one of --json (or --log -), --junit - and --metrics -";
  // The events on standard output are the record: --json, with no file to hold.
  if (logToOutput) options.json = true, options.logPath.clear();
  // A report on standard output leaves no room for the lines of a person.
  if (options.junitToOutput) options.quiet = true, options.junitPath.clear();
  // Both assignments belong to the if, joined by the comma; splitting them into two statements
  // needs braces.
  if (options.metricsToOutput) options.quiet = true, options.metricsPath.clear();
  return "";
}

// Says `message` as the command line's refusal and gives the usage status.
int Usage(const std::string& message) { return RefuseCommandLine(kCommandLine, message); }

}  // namespace

// Returns an exit status of 0 or more when the program is to end at once, which main returns as it
// is, or -1 when the run may go on. On a refusal the options may be partly filled and are not to
// be used.
int ParseOptions(const std::vector<std::string>& args, Options& options) {
  CLI::App app{"Writes a Loadwright package (.tvf) to one QM-TAVO device or a whole fleet.", "tavo-update"};
  SetUpCommandLine(app, kFooter);
  DeclareDevices(app, options);
  DeclareRecordAndRetries(app, options);
  app.set_version_flag("--version", std::string("tavo-update ") + LW_VERSION, "show the program's version and end");
  // The fields hold the user's values only from here on, so every check that reads them comes
  // after this call.
  const int parsed = ParseCommandLine(app, args, kCommandLine);
  if (parsed >= 0) return parsed;
  if (options.skipWritten && options.logPath.empty())
    return Usage("--skip-written needs --log FILE, the record it decides by");
  // The machine's policy also supplies keys, so a signature file without --trusted-keys makes
  // sense where a policy is present. The policy is read only when the two cheaper tests have not
  // settled the matter.
  if (!options.signature.empty() && options.trustedKeys.empty() && !platform::ReadTrustPolicy().present)
    return Usage("--signature needs --trusted-keys to check it with");
  // This and the next check come ahead of ReadDevices, whose complaint about an address would hide
  // the real mistake, the order or the command.
  if (const std::string mistyped = MistypedCommand(options.packagePath); !mistyped.empty()) return Usage(mistyped);
  if (const std::string swapped = SwappedPackage(options); !swapped.empty()) return Usage(swapped);
  // Must come before StandardOutputFor, which empties metricsPath for `--metrics -`; after it,
  // labels for metrics on standard output would be refused by mistake.
  if (!options.metricsLabels.empty() && options.metricsPath.empty())
    return Usage("--metrics-label needs --metrics FILE, the metrics it labels");
  // Only tests that each label can be read; the pair is dropped, so the texts in Options stay as
  // they were given. The first bad one ends the parse with its own message.
  for (const std::string& text : options.metricsLabels) {
    std::pair<std::string, std::string> label;
    std::string error;
    if (!ParseMetricsLabel(text, label, error)) return Usage(error);
  }
  // An empty field looks the same whether the option was left out or given as "", so the count
  // tells them apart. Without this, an empty name would fall back to SUDO_USER unnoticed in
  // RequestedBy.
  if (app.get_option("--requested-by")->count() > 0 && options.requestedBy.empty())
    return Usage("--requested-by was given an empty name");
  if (std::string error; !options.requestedBy.empty() && !CheckUserName(options.requestedBy, error))
    return Usage("--requested-by " + Quoted(options.requestedBy) + ": " + error);
  // Last, because it rewrites the options (json, quiet and the paths) that the checks above read
  // as the user gave them.
  if (const std::string refused = StandardOutputFor(options); !refused.empty()) return Usage(refused);
  return -1;
}

// Accepts a name that can be put in a record: UTF-8, with no control characters. `error` is set
// only when the answer is false.
bool CheckUserName(const std::string& name, std::string& error) {
  // The length is in bytes, not characters: 128 letters of two bytes each just fit, 129 do not.
  if (name.empty() || name.size() > kUserNameLength) {
    error = "a name of 1 to " + std::to_string(kUserNameLength) + " bytes";
    return false;
  }
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = Utf8SequenceLength(name, i);
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The control characters U+0080 to U+009F take two bytes, C2 and then 80 to 9F, so the test on
    // the first byte alone would miss them. C2 85 is refused, while C2 A0, a no-break space,
    // passes. The length test comes first, so name[i + 1] is read only inside a whole sequence.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    // A length of 0 has to be caught here, as the step at the end of the loop would then never
    // move on.
    if (length == 0 || c < 0x20 || c == 0x7F || c1) {
      error = length == 0 ? "not UTF-8" : "a control character in a name";
      return false;
    }
    i += length;
  }
  return true;
}

// The name given on the command line wins, and ParseOptions has checked it already. SUDO_USER
// comes from the environment unchecked, so it is held to the same rules here; one that is unset,
// empty or breaks them gives an empty name rather than an error.
std::string RequestedBy(const Options& options) {
  if (!options.requestedBy.empty()) return options.requestedBy;
  const char* sudoUser = std::getenv("SUDO_USER");
  std::string unused;
  return sudoUser != nullptr && CheckUserName(sudoUser, unused) ? sudoUser : "";
}

// Fills `devices` with one entry for each address, those of the command line first and then the
// file's, in their order. On false, `error` says why, and `devices` may be untouched or filled
// only in part, so it must not be used.
bool ReadDevices(const Options& options, std::vector<DeviceRun>& devices, std::string& error) {
  std::vector<std::string> texts = options.addressTexts;
  // Runs parallel to `texts`: where[i] is the ending that a message about texts[i] gets, empty for
  // the command line. Whatever adds to one must add to the other.
  std::vector<std::string> where(texts.size(), "");
  if (!options.devicesFile.empty()) {
    std::string content, reason;
    // The same size limit goes to both ways of reading, so standard input cannot grow without
    // bound either.
    const bool read = options.devicesFile == kStandardStream
                          ? platform::ReadToEnd(*platform::StandardInput(), kDevicesFileLimit, content, reason)
                          : platform::ReadWholeFile(options.devicesFile, kDevicesFileLimit, content, reason);
    if (!read) {
      error = "cannot read the devices file " + options.devicesFile + ": " + reason;
      return false;
    }
    // A byte-order mark, as some editors write, is no part of the first address.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    std::size_t start = 0;
    // The number goes up for blank and comment lines too, even through `continue`, so a message
    // gives the line an editor would show.
    for (int number = 1; start < content.size(); ++number) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(start, end - start);
      // When the last line has no newline, end is the size and start becomes one more, which ends
      // the loop. A newline at the very end leaves start equal to the size, so no empty line is
      // read after it.
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "#" starts a comment, on a line of its own or after an address.
      const std::size_t comment = line.find('#');
      if (comment != std::string::npos) line.erase(comment);
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      const std::size_t last = line.find_last_not_of(" \t");
      texts.push_back(line.substr(first, last - first + 1));
      where.push_back(" (" + options.devicesFile + " line " + std::to_string(number) + ")");
    }
  }
  // Reached also when a devices file was given but holds only blanks and comments.
  if (texts.empty()) {
    error = "no device: give an ADDRESS or --devices FILE (--help tells more)";
    return false;
  }
  // Replaces whatever the caller's vector held; each entry starts from its default state and has
  // its address and name set below.
  devices = std::vector<DeviceRun>(texts.size());
  std::unordered_set<std::string> seen;
  seen.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!ParseAddress(texts[i], devices[i].address.data())) {
      const std::string fault = AddressFault(texts[i]);
      // Where the text is no address at all, the fault leads and the text follows; for a near miss
      // the text leads and the particular fault follows. Either way the place in the devices file
      // comes last.
      error = fault == "not an IPv4 address" ? fault + ": " + Quoted(texts[i]) + where[i]
                                             : Quoted(texts[i]) + ": " + fault + where[i];
      return false;
    }
    // A text can be a well-formed address and still name no single device, so this is a separate
    // test with its own message.
    if (!IsDeviceAddress(devices[i].address.data())) {
      error = Quoted(texts[i]) + ": not a device's address" + where[i];
      return false;
    }
    // The name is written from the parsed bytes, not copied from the text, so the duplicate test
    // below compares addresses and not spellings. It also catches one given both on the command
    // line and in the file; the message then points to the second place.
    devices[i].name = FormatAddress(devices[i].address.data());
    // Two runs to one device at once would interleave two writes.
    if (!seen.insert(devices[i].name).second) {
      error = devices[i].name + " is given twice" + where[i];
      return false;
    }
  }
  return true;
}

}  // namespace update
