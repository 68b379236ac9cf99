// tavo-update's command line: what each argument vector gives, or the exact
// refusal it meets (exit 2, said on standard error), before anything runs.
#include "options.h"
#include "run_reports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using update::Options;

// A status of -1 means that the options were accepted and the run may go on; otherwise it is the
// exit status to end with. The text is what went to standard error.
struct Parsed {
  int status;
  std::string err;
  Options options;
};

// Both streams are captured while parsing and released before returning, because googletest allows
// one capture of a stream at a time and the tests call this in loops. Standard output is thrown
// away, which keeps the help and version texts out of the test log.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed parsed{0, "", Options{}};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  parsed.status = update::ParseOptions(args, parsed.options);
  (void)testing::internal::GetCapturedStdout();
  parsed.err = testing::internal::GetCapturedStderr();
  return parsed;
}

// Each row gives a full argument vector and a check of the fields it should set. Several rows go
// on to SessionOptionsOf, since the limits a session gets are derived from the fleet options and
// not copied one for one.
TEST(Options, EachArgumentVectorGivesItsOptions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  } cases[] = {
      {"the defaults, each stated once",
       {"pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         EXPECT_EQ(o.packagePath, "pkg.tvf");
         EXPECT_EQ(o.addressTexts, std::vector<std::string>{"127.0.0.1"});
         EXPECT_EQ(o.fleet.parallel, 16u);
         EXPECT_EQ(o.fleet.connects, 64u);
         EXPECT_EQ(o.fleet.stopAfter, 0u);
         EXPECT_EQ(o.fleet.retries, 0u);
         EXPECT_EQ(o.fleet.retryWaitSeconds, 5);
         EXPECT_FALSE(o.fleet.retryAny);
         // The default is below zero because 0 is a limit that can be given, as the next case does
         // with --max-failed 0.
         EXPECT_LT(o.fleet.maxFailedPercent, 0);
         EXPECT_EQ(o.fleet.minAttempted, 10u);
         EXPECT_EQ(o.lockWaitSeconds, 300);
         const SessionOptions session = update::SessionOptionsOf(o.fleet);
         // The command line takes seconds and the session works in milliseconds: the default stall
         // limit of 600 s becomes 600000.
         EXPECT_EQ(session.replyWaitMilliseconds, 600000);
         EXPECT_EQ(session.connectWaitMilliseconds, 30000);  // 30 s, shorter than the stall limit
         EXPECT_EQ(session.sendChunkBytes, 64u << 10);
       }},
      {"every fleet option bound where the fleet reads it",
       {"-j", "10000", "--connects", "8", "--stop-after", "2", "--safeboot", "--retries", "3", "--retry-wait", "2.5", "--retry-any",
        "--max-failed", "0", "--min-attempted", "4", "pkg.tvf", "127.0.0.1", "127.0.0.2"},
       [](const Options& o) {
         EXPECT_EQ(o.fleet.parallel, 10000u);  // no cap of its own: the system's limit is the bound
         EXPECT_EQ(o.fleet.connects, 8u);
         EXPECT_EQ(o.fleet.stopAfter, 2u);
         EXPECT_TRUE(o.fleet.safeboot);
         EXPECT_EQ(o.fleet.retries, 3u);
         // 2.5 has an exact binary form, so comparing the doubles for equality is sound here.
         EXPECT_EQ(o.fleet.retryWaitSeconds, 2.5);
         EXPECT_TRUE(o.fleet.retryAny);
         EXPECT_EQ(o.fleet.maxFailedPercent, 0);
         EXPECT_EQ(o.fleet.minAttempted, 4u);
         // The first plain argument is the package and those after it are addresses, so two are
         // left.
         EXPECT_EQ(o.addressTexts.size(), 2u);
       }},
      {"a stall limit shorter than 30 s is the connect limit too",
       {"--reply-wait", "2.5", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         // With no --connect-wait the connect limit is the smaller of 30 s and the stall limit. A
         // stall limit of 2.5 s therefore gives 2500 ms for both.
         const SessionOptions session = update::SessionOptionsOf(o.fleet);
         EXPECT_EQ(session.replyWaitMilliseconds, 2500);
         EXPECT_EQ(session.connectWaitMilliseconds, 2500);
       }},
      {"a connect limit given wins over the stall limit",
       {"--reply-wait", "2", "--connect-wait", "7", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) { EXPECT_EQ(update::SessionOptionsOf(o.fleet).connectWaitMilliseconds, 7000); }},
      {"the record, the reports and the keys",
       {"--log", "site.log", "--skip-written", "--junit", "j.xml", "--metrics", "m.prom", "--trusted-keys", "k.pem",
        "--signature", "p.sig", "--check", "--json", "-q", "--lock-wait", "0", "-f", "line.txt", "pkg.tvf"},
       [](const Options& o) {
         EXPECT_EQ(o.logPath, "site.log");
         EXPECT_TRUE(o.skipWritten);
         EXPECT_EQ(o.junitPath, "j.xml");
         EXPECT_EQ(o.metricsPath, "m.prom");
         EXPECT_EQ(o.trustedKeys, "k.pem");
         EXPECT_EQ(o.signature, "p.sig");
         EXPECT_TRUE(o.check && o.json && o.quiet);
         // Zero is a valid wait and must not be taken for an option that was not given, which
         // would leave 300.
         EXPECT_EQ(o.lockWaitSeconds, 0);
         EXPECT_EQ(o.devicesFile, "line.txt");
       }},
      {"labels whose names have every kind of character a name may have",
       {"--metrics", "m.prom", "--metrics-label", "site=north", "--metrics-label", "Line_2=b=c", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         // The options keep each label as it was typed and in the order given; splitting it into
         // name and value is done by ParseMetricsLabel.
         EXPECT_EQ(o.metricsLabels, (std::vector<std::string>{"site=north", "Line_2=b=c"}));
         std::pair<std::string, std::string> label;
         std::string error;
         // The name ends at the first equals sign and the value may hold more of them: Line_2=b=c
         // splits into Line_2 and b=c.
         EXPECT_TRUE(update::ParseMetricsLabel(o.metricsLabels[1], label, error)) << error;
         EXPECT_EQ(label, (std::pair<std::string, std::string>{"Line_2", "b=c"}));
       }},
      {"a path from the root is a file, not an option", {"/data/pkg.tvf", "127.0.0.1"},
       [](const Options& o) { EXPECT_EQ(o.packagePath, "/data/pkg.tvf"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.args);
    // Stops here on a refusal, with its text in the failure message, so that the check does not
    // run on options that were only partly filled.
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    EXPECT_EQ(parsed.err, "");
    c.check(parsed.options);
  }
}

// Every row must end in kExitUsage with exactly the stated reason. Some rows name no device, yet
// it is the bad value that is reported. Where a byte written as a hex escape is followed by 2J,
// the literal is split in two, because the escape would otherwise take the 2 as another hex digit.
// The long name shows how a refusal shortens what it quotes: 64 bytes, then the full count of 257.
TEST(Options, BadUsageIsRefusedWithItsReason) {
  // The parser's own refusals (a number out of range, an unknown option, an
  // option given twice) are in tests/tools/command_lines_test.py, over every tool.
  const struct {
    std::vector<std::string> args;
    // A string and not a plain pointer, since the row for the overlong name builds its text when
    // the test runs.
    std::string said;  // the first line of standard error; a pointer to --help follows
  } cases[] = {
      {{"--skip-written", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --skip-written needs --log FILE, the record it decides by"},
      {{"--log", "", "pkg.tvf", "127.0.0.1"}, "tavo-update: --log was given an empty file name"},
      {{"--trusted-keys", "", "pkg.tvf", "127.0.0.1"}, "tavo-update: --trusted-keys was given an empty file name"},
      {{"-f", "", "pkg.tvf"}, "tavo-update: --devices was given an empty file name"},
      {{"--junit", "", "pkg.tvf", "127.0.0.1"}, "tavo-update: --junit was given an empty file name"},
      {{"--signature", "p.sig", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --signature needs --trusted-keys to check it with"},
      {{"--reply-wait", "0.05", "pkg.tvf"}, "tavo-update: --reply-wait: 0.05 is not between 0.1 and 86400"},
      {{"--reply-wait", "nan", "pkg.tvf"}, "tavo-update: --reply-wait: nan is not a number"},
      {{"--retry-wait", "5s", "pkg.tvf"}, "tavo-update: --retry-wait: 5s is not a number"},
      {{"--lock-wait", "-1", "pkg.tvf"}, "tavo-update: --lock-wait: -1 is not between 0 and 86400"},
      {{"--max-failed", "100.5", "pkg.tvf"}, "tavo-update: --max-failed: 100.5 is not between 0 and 100"},
      {{"--metrics", "m.prom", "--metrics-label", "state=x", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --metrics-label state is a label of tavo-update's own"},
      {{"--metrics", "m.prom", "--metrics-label", "metrics_file=x", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --metrics-label metrics_file is a label of tavo-update's own"},
      {{"--metrics", "m.prom", "--metrics-label", "1site=x", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --metrics-label takes NAME=VALUE, NAME of letters, digits and _ (not first a digit, not __...): "
       "1site=x"},
      {{"--metrics-label", "site=north", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --metrics-label needs --metrics FILE, the metrics it labels"},
      {{"--requested-by", "a\x1b[2J", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --requested-by a\\x1b[2J: a control character in a name"},
      {{"--requested-by", "a\xC2\x9B" "2J", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --requested-by a\\xc2\\x9b2J: a control character in a name"},
      {{"--requested-by", "", "pkg.tvf", "127.0.0.1"}, "tavo-update: --requested-by was given an empty name"},
      {{"--requested-by", "a\xFF", "pkg.tvf", "127.0.0.1"}, "tavo-update: --requested-by a\xFF: not UTF-8"},
      {{"--requested-by", std::string(257, 'a'), "pkg.tvf", "127.0.0.1"},
       "tavo-update: --requested-by " + std::string(64, 'a') + "... (257 bytes): a name of 1 to 256 bytes"},
      {{"histroy", "site.log"}, "tavo-update: histroy is no file and no command: did you mean tavo-update history?"},
      {{"hsitory", "site.log"}, "tavo-update: hsitory is no file and no command: did you mean tavo-update history?"},
      {{"127.0.0.1", "update.tvf"},
       "tavo-update: the package comes first, then the devices: tavo-update update.tvf 127.0.0.1 ..."},
      // Standard output takes one thing, and a stream is no record to decide by.
      {{"--skip-written", "--log", "-", "pkg.tvf", "127.0.0.1"},
       "tavo-update: --skip-written needs a record it can read: --log - is standard output"},
      {{"--json", "--junit", "-", "pkg.tvf", "127.0.0.1"},
       "tavo-update: standard output can take one of --json (or --log -), --junit - and --metrics -"},
      {{"--log", "-", "--metrics", "-", "pkg.tvf", "127.0.0.1"},
       "tavo-update: standard output can take one of --json (or --log -), --junit - and --metrics -"},
      {{"--junit", "-", "--metrics", "-", "pkg.tvf", "127.0.0.1"},
       "tavo-update: standard output can take one of --json (or --log -), --junit - and --metrics -"},
      {{"-", "127.0.0.1"}, "tavo-update: PACKAGE: - is no package file: give its file (its signature goes beside it)"},
  };
  for (const auto& c : cases) {
    std::string args;
    // Joined only to name the row in a failure message; the parser gets the separate arguments, so
    // an empty one stays an argument of its own.
    for (const std::string& arg : c.args) args += arg + " ";
    SCOPED_TRACE(args);
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, update::kExitUsage);
    // Compares all of standard error, so a second complaint or a missing pointer to --help fails
    // the test as well as a changed reason.
    EXPECT_EQ(parsed.err, c.said + "\nRun with --help for more information.\n");
  }
}

// A lone dash stands for a standard stream. For the log and the two reports the parser turns it
// into a flag and leaves the path empty, so that later code does not open a file named with a
// dash.
TEST(Options, StandardStreamsTakeTheirPlace) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  } cases[] = {
      {"--log - is the events on standard output, with no file to hold",
       {"--log", "-", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         // Sending the log to standard output has the same effect as --json, which is why the two
         // count as one use of that stream.
         EXPECT_TRUE(o.json);
         EXPECT_EQ(o.logPath, "");
       }},
      {"--junit - keeps standard output for the report",
       {"--junit", "-", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         // The report needs standard output to itself, so quiet is set although -q was not given.
         EXPECT_TRUE(o.junitToOutput && o.quiet);
         EXPECT_FALSE(o.metricsToOutput || o.json);
         EXPECT_EQ(o.junitPath, "");
       }},
      {"--metrics - too, its labels kept",
       {"--metrics", "-", "--metrics-label", "site=north", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         // The labels still need somewhere to go: a dash satisfies their need for --metrics just
         // as a file name does.
         EXPECT_TRUE(o.metricsToOutput && o.quiet);
         EXPECT_EQ(o.metricsPath, "");
         EXPECT_EQ(o.metricsLabels, std::vector<std::string>{"site=north"});
       }},
      {"a report file beside --log -", {"--log", "-", "--junit", "j.xml", "pkg.tvf", "127.0.0.1"},
       [](const Options& o) {
         EXPECT_TRUE(o.json);
         // The event stream does not turn quiet on, and a report that goes to a named file leaves
         // standard output to the events.
         EXPECT_FALSE(o.quiet || o.junitToOutput);
         EXPECT_EQ(o.junitPath, "j.xml");
       }},
      {"-f - is read when the devices are", {"-f", "-", "pkg.tvf"},
       [](const Options& o) { EXPECT_EQ(o.devicesFile, "-"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    c.check(parsed.options);
  }
}

// Reads addresses from the arguments and from a file through ReadDevices, without the parser. The
// refusals keep one device from being listed twice or under two spellings: a part such as 010 is 8
// to a reader that takes it as octal and 10 to one that does not.
TEST(Devices, EveryAddressIsADevicesWrittenOneWay) {
  TempDir dir;
  const std::string file = dir.File("line.txt");
  {
    std::ofstream out(file);
    out << "127.0.0.1  # the first\n\n127.0.0.2\n";
  }
  const struct {
    std::vector<std::string> addresses;
    bool withFile;
    std::string error;  // empty: read
    // Looked at only when the read succeeds. The first case has one address from the arguments and
    // two from the file, which makes 3.
    std::size_t devices;
  } cases[] = {
      {{"127.0.0.9"}, true, "", 3},
      {{"010.0.0.1"}, false, "010.0.0.1: a part with a leading zero is ambiguous", 0},
      {{"0.0.0.0"}, false, "0.0.0.0: not a device's address", 0},
      {{"255.255.255.255"}, false, "255.255.255.255: not a device's address", 0},
      {{"127.0.0.256"}, false, "127.0.0.256: a part above 255", 0},
      {{"site.log"}, false, "not an IPv4 address: site.log", 0},
      {{"127.0.0.2"}, true, "127.0.0.2 is given twice (" + file + " line 3)", 0},
      {{}, false, "no device: give an ADDRESS or --devices FILE (--help tells more)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    update::Options options;
    options.addressTexts = c.addresses;
    // Left empty otherwise, which means that no file was given; the last case has neither a file
    // nor an address and must be refused.
    if (c.withFile) options.devicesFile = file;
    std::vector<update::DeviceRun> devices;
    std::string error;
    // The return value and the error text must agree: true with an empty error, false with a
    // reason.
    EXPECT_EQ(update::ReadDevices(options, devices, error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(devices.size(), c.devices);
    }
  }
}

// Neither a package nor a device is given, yet this is no usage error. The status is an exit
// status and not -1, so the program ends instead of going on to a run.
TEST(Options, HelpAndVersionEndTheProgramWell) {
  EXPECT_EQ(Parse({"--help"}).status, update::kExitWritten);
  EXPECT_EQ(Parse({"--version"}).status, update::kExitWritten);
}

}  // namespace
